// GPIO and IIO access through sysfs, as both GPIO links use it: each
// function opens its file, writes or reads, and closes it again.  The value
// files of inputs stay open (for edge wake-ups and fast reads), and so do the
// files a link's pass writes or reads every time (KeptFile).
// All paths are fixed paths and lie below QX_ROOT when it is set.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

// One digital input.  The edge watcher writes state and count, the counter
// saver reads count and writes saved, the main loop reads state and count:
// those three are atomics, so the threads share them without locks.
struct DigitalInput {
    int32_t gpio = 0;
    // qx_iot2000_io: the companion line driven to 0; qx_iot2000_in: non-zero
    // when the input signals edges.
    int32_t aux = 0;
    std::atomic<int32_t> state{0};
    int32_t fd = -1;  // the open value file
    int32_t index = 0;
    epoll_event event{};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> saved{0};
    bool edges = false;  // watched for edges, and so counted
};

// A sysfs file that a link writes or reads on every pass.  It is opened at
// its first use and then kept open, so a pass costs one write or read of it
// instead of a path walk, an open and a close.  A kept file whose write or
// read fails may be stale (the line was unexported): it is opened anew and
// the call tried once more, so the result is what a fresh open would give.
class KeptFile {
public:
    KeptFile() = default;
    ~KeptFile() { Close(); }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // Opens the fixed path formed from format and number unless the file is
    // open already; false when it can't be opened.
    bool Open(const char* format, int number, int flags);
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Writes "<gpio>\n" to export, waits settle_ms, then "out\n" or "in\n" to the
// line's direction.  0, or -1 when a file failed to open.
int gpio_export(int gpio, int direction, int settle_ms = 0);
// Writes "<edge>\n" to the line's edge file.  0 or -1.
int gpio_set_edge(int gpio, const char* edge);
// Writes "<value>\n" to the line's value file.  0 or -1.  The first form
// opens and closes the file, the second writes through a kept file.
int gpio_set(int gpio, int value);
int gpio_set(KeptFile& file, int gpio, int value);
// Opens the input's value file for reading and writing without blocking,
// reads its level into state and keeps the descriptor in fd.  Returns fd
// (-1 when the open failed; the state is then kept).
int gpio_open_event(DigitalInput* input);
// Reads the level of an input through its open value file; returns the state
// (unchanged when the file is not open or the read fails).
int gpio_get(DigitalInput* input);
// Reads the level of a line through its value file into *value.  0 or -1.
int gpio_get(int gpio, int* value);
// Reads in_voltage<channel>_raw of iio:device0 into *value.  0, or -1 when
// the file can't be read or holds no number; *value is then left as it was.
// The first form opens and closes the file, the second reads a kept file.
int iio_get(int channel, int32_t* value);
int iio_get(KeptFile& file, int channel, int32_t* value);

// The level a read character stands for.
inline int32_t LevelOf(char c) { return c == '1' ? 1 : 0; }
