// A stand-in for the kernel's GPIO and IIO sysfs files, for tests and the
// demo.  It mounts a small FUSE file system at <root>/sys holding
//   class/gpio/export, class/gpio/unexport
//   class/gpio/gpioN/{direction,edge,value}   (made by writing N to export)
//   bus/iio/devices/iio:device0/in_voltageN_raw
// and answers as the kernel does: a number written to export makes its gpioN
// folder at once, direction takes "in", "out", "high", "low", edge takes
// "none", "rising", "falling", "both", an output's value takes a number.
//
// Edges reach a program the way they do on a board: a value file whose edge
// setting matches a level change reports POLLPRI|POLLERR to poll and epoll
// until that open file is read again, so an epoll watcher that asks for
// nothing but edge-triggered wake-ups (EPOLLERR is always reported) sees every
// edge it keeps up with.  Regular files or FIFOs cannot signal that; a FUSE
// file answers the kernel's poll requests itself.
//
// The file system is served by a child process (so that a test that dies with
// files open on it never waits on itself); the calls below talk to it.
// Needs /dev/fuse and the right to mount (root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_sysfs {

// Thrown when this process may not open /dev/fuse or mount (not root).
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct GpioState {
    bool exported = false;
    std::string direction = "in";
    std::string edge = "none";
    int level = 0;
    uint64_t events = 0;  // edges signalled to pollers
};

// Accepted writes the server keeps, the newest ones.
constexpr size_t kKeptWrites = 10000;

class FakeSysfs {
public:
    // Mounts the tree at root/sys (created when missing).  With
    // private_namespace the process first moves into a mount namespace of its
    // own (when it still can), so the mount is seen only by this process and
    // the children it starts, and vanishes with them.  Throws
    // Refused when /dev/fuse or the mount is not allowed to this process, and
    // std::runtime_error on other failures.  The newest kept_writes writes
    // are kept for Writes.
    explicit FakeSysfs(const std::filesystem::path& root, bool private_namespace = true,
                       size_t kept_writes = kKeptWrites);
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::filesystem::path& mount_point() const { return mount_point_; }

    // The level of an input pin (also before it is exported).  A change on an
    // exported input signals an edge when its edge setting asks for it.
    void SetInput(int gpio, int level);
    // One rising and one falling edge, at once.
    void Pulse(int gpio);
    // One rising and one falling edge, each after the one before was read
    // (false when a reader did not read within timeout).
    bool PulseRead(int gpio, std::chrono::milliseconds timeout);
    // Waits until no open value file of gpio has an unread edge.
    bool WaitEdgesRead(int gpio, std::chrono::milliseconds timeout) const;
    // The text in_voltageN_raw holds ("1234\n" for 1234).
    void SetAnalogText(int channel, const std::string& text);
    void SetAnalog(int channel, int value) { SetAnalogText(channel, std::to_string(value) + "\n"); }
    // Reads of in_voltageN_raw fail with EIO while set.
    void SetAnalogBroken(int channel, bool broken);

    GpioState Gpio(int gpio) const;
    // Every accepted write still kept, in order: "export 458",
    // "gpio458/direction in", "gpio458/value 1" (the text without its line
    // feed).
    std::vector<std::string> Writes() const;
    // The writes from number next on (0 is the first write ever), and next
    // moved past them.  missed, when given, receives how many of them were
    // no longer kept.
    std::vector<std::string> WritesSince(uint64_t& next, uint64_t* missed = nullptr) const;
    // Edges signalled on gpio that no open value file has read yet.
    bool EdgePending(int gpio) const;

private:
    // One command to the server process and its answer.
    std::string Ask(const std::string& command) const;

    std::filesystem::path mount_point_;
    pid_t server_ = -1;
    int command_fd_ = -1;
    mutable std::mutex mutex_;
};

}  // namespace fake_sysfs
