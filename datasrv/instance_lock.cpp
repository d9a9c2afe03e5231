#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace datasrv {

namespace {

pid_t ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            state_ = State::kBusy;
            holder_ = ReadHolder(fd_);
        } else {
            error_ = errno;
        }
        close(fd_);
        fd_ = -1;
        return;
    }
    state_ = State::kHeld;
    holder_ = getpid();
    // The holder's pid is only for the message a second start prints.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(holder_));
    if (ftruncate(fd_, 0) == 0 && n > 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd_, text, static_cast<size_t>(n), 0);
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace datasrv
