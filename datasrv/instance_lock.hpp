// One data server per installation: a second one would remove the live
// queues and refill the shared memory under the running programs.  The lock
// is an exclusive flock on a file below the fixed paths, so every QX_ROOT
// sandbox has its own; the kernel drops it when the holder ends, however it
// ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace datasrv {

// Where the lock lives (a fixed path: QX_ROOT applies).
inline constexpr char kInstanceLockFile[] = "/tmp/qx_datasrv.lock";

class InstanceLock {
public:
    enum class State { kHeld, kBusy, kFailed };

    // Tries once, without waiting, to lock path (creating the file and its
    // directory when missing).  Held: the lock is ours and the file holds our
    // process id.  Busy: another process holds it; holder() names it when
    // the file says.  Failed: the file cannot be made or locked (error()).
    explicit InstanceLock(const std::string& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    pid_t holder() const { return holder_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    State state_ = State::kFailed;
    pid_t holder_ = 0;
    int error_ = 0;
};

}  // namespace datasrv
