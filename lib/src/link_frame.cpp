// The link program frame: writing one raw value and its text, and the small
// file helpers of link programs.
#include "qx/link.h"

#include <sys/sysinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qx/frame.h"

namespace {

// Valid slots run from 1 to n_roh - 1; slot 0 is never a reference and n_roh
// itself lies past the links' range.
bool IsLinkSlot(const VelmoSystem* sys, const Rohwerte* roh, int32_t index) {
    return sys != nullptr && roh != nullptr && index > 0 && index < sys->n_roh;
}

// Formats at most 511 characters and appends them to the file, after a local
// time stamp (also printed with the text on standard output) when stamped.
// Nothing at all without a file name; a file that can't be opened is skipped.
void AppendLinkText(const char* fname, bool stamped, const char* format, va_list arguments) {
    if (fname == nullptr || fname[0] == '\0') return;
    char text[512];
    text[0] = '\0';
    if (format != nullptr) std::vsnprintf(text, sizeof text, format, arguments);

    char stamp[32] = "";
    if (stamped) {
        const time_t now = std::time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d;%H:%M:%S", &local);
        std::printf("%s;%s\n", stamp, text);
    }
    if (FILE* file = std::fopen(fname, "a+")) {
        if (stamped) std::fprintf(file, "%s;%s\n", stamp, text);
        else std::fputs(text, file);
        std::fclose(file);
    }
}

}  // namespace

extern "C" int32_t SetRoh(VelmoSystem* sys, Rohwerte* roh, int32_t validity, int32_t index, double value,
                          uint32_t status) {
    const int32_t lock = GetAndWaitTaktMutex();
    if (IsLinkSlot(sys, roh, index)) {
        // Truncated to 32 bits, as the record holds it.
        const auto now = static_cast<uint32_t>(std::time(nullptr));
        Rohwerte& slot = roh[index];
        slot.Ist = value;
        slot.Status = status;
        slot.WriteTime = now;
        slot.ValidUntil = validity > 0 ? now + static_cast<uint32_t>(validity) : QX_VALID_FOREVER;
    }
    ReleaseTaktMutex(lock);
    return lock;
}

extern "C" int32_t InfoRoh(VelmoSystem* sys, Rohwerte* roh, int32_t index, const char* text) {
    const int32_t lock = GetAndWaitTaktMutex();
    if (IsLinkSlot(sys, roh, index) && text != nullptr) {
        Rohwerte& slot = roh[index];
        std::memset(slot.Info, 0, sizeof slot.Info);
        std::memcpy(slot.Info, text, strnlen(text, sizeof slot.Info - 1));
    }
    ReleaseTaktMutex(lock);
    return lock;
}

extern "C" long uptime(void) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    return info.uptime;
}

extern "C" int fnameprint_moni(const char* fname, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendLinkText(fname, true, format, arguments);
    va_end(arguments);
    return 0;
}

extern "C" int fnameprintf(const char* fname, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendLinkText(fname, false, format, arguments);
    va_end(arguments);
    return 0;
}
