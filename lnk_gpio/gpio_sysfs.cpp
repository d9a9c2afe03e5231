#include "gpio_sysfs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qx.h"

namespace {

// The fixed path formed from format and number, below QX_ROOT; false when it
// does not fit.
bool SysPath(char (&out)[PATH_MAX], const char* format, int number) {
    char fixed[128];
    const int n = std::snprintf(fixed, sizeof fixed, format, number);
    if (n < 0 || n >= static_cast<int>(sizeof fixed)) return false;
    return QX_FixedPath(fixed, out, sizeof out) >= 0;
}

// One write of the whole text, as sysfs wants it.  0, or -1 when the file
// can't be opened; a refused write (an exported line exported again) is the
// kernel's answer and not an error of the caller.
int WriteText(const char* format, int number, const char* text) {
    KeptFile once;
    if (!once.Open(format, number, O_WRONLY)) return -1;
    (void)!write(once.fd(), text, std::strlen(text));
    return 0;
}

}  // namespace

bool KeptFile::Open(const char* format, int number, int flags) {
    if (fd_ >= 0) return true;
    char path[PATH_MAX];
    if (!SysPath(path, format, number)) return false;
    fd_ = open(path, flags | O_CLOEXEC);
    return fd_ >= 0;
}

void KeptFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

int gpio_export(int gpio, int direction, int settle_ms) {
    char number[16];
    std::snprintf(number, sizeof number, "%d\n", gpio);
    if (WriteText("/sys/class/gpio/export", 0, number) != 0) return -1;
    if (settle_ms > 0) Sleep(settle_ms);
    return WriteText("/sys/class/gpio/gpio%d/direction", gpio, direction != 0 ? "out\n" : "in\n");
}

int gpio_set_edge(int gpio, const char* edge) {
    char text[32];
    std::snprintf(text, sizeof text, "%s\n", edge);
    return WriteText("/sys/class/gpio/gpio%d/edge", gpio, text);
}

int gpio_set(int gpio, int value) {
    KeptFile once;
    return gpio_set(once, gpio, value);
}

int gpio_set(KeptFile& file, int gpio, int value) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", value);
    for (;;) {
        const bool kept = file.fd() >= 0;
        if (!file.Open("/sys/class/gpio/gpio%d/value", gpio, O_WRONLY)) return -1;
        // As in WriteText, a write the kernel refuses is its answer.
        if (pwrite(file.fd(), text, static_cast<size_t>(length), 0) >= 0 || !kept) return 0;
        file.Close();
    }
}

int gpio_open_event(DigitalInput* input) {
    char path[PATH_MAX];
    input->fd =
        SysPath(path, "/sys/class/gpio/gpio%d/value", input->gpio) ? open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (input->fd >= 0) gpio_get(input);
    return input->fd;
}

int gpio_get(DigitalInput* input) {
    if (input->fd >= 0) {
        char c = 0;
        lseek(input->fd, 0, SEEK_SET);
        if (read(input->fd, &c, 1) == 1) input->state.store(LevelOf(c), std::memory_order_relaxed);
    }
    return input->state.load(std::memory_order_relaxed);
}

int gpio_get(int gpio, int* value) {
    KeptFile once;
    if (!once.Open("/sys/class/gpio/gpio%d/value", gpio, O_RDONLY)) return -1;
    char c = 0;
    if (read(once.fd(), &c, 1) != 1) return -1;
    *value = LevelOf(c);
    return 0;
}

int iio_get(int channel, int32_t* value) {
    KeptFile once;
    return iio_get(once, channel, value);
}

int iio_get(KeptFile& file, int channel, int32_t* value) {
    // At most 9 characters and always terminated: a short or endless file
    // never makes the conversion read past the buffer.
    char text[10] = {};
    ssize_t n = 0;
    for (;;) {
        const bool kept = file.fd() >= 0;
        if (!file.Open("/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel, O_RDONLY)) return -1;
        n = pread(file.fd(), text, 9, 0);  // read at the start: a new conversion
        if (n > 0 || !kept) break;
        file.Close();
    }
    if (n <= 0) return -1;
    text[n] = '\0';
    // A number, optionally signed, with nothing but white space after it;
    // anything else is a failed read and the caller keeps its last value.
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || (*end != '\0' && *end != '\n' && *end != ' ' && *end != '\r' && *end != '\t')) return -1;
    for (const char* rest = end; *rest != '\0'; ++rest)
        if (*rest != '\n' && *rest != ' ' && *rest != '\r' && *rest != '\t') return -1;
    *value = static_cast<int32_t>(parsed);  // 9 characters always fit
    return 0;
}
