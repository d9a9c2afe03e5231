#include "queue_waiter.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace datasrv {

QueueWaiter::QueueWaiter(const std::vector<int>& queue_ids) : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    watchers_.resize(queue_ids.size());
    for (size_t i = 0; i < queue_ids.size(); ++i) watchers_[i].queue_id = queue_ids[i];
    // The watchers start with every signal blocked, so the server's signal
    // handlers run in the server's thread and cut its wait short.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (size_t i = 0; i < watchers_.size(); ++i) watchers_[i].thread = std::thread([this, i] { Watch(i); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

QueueWaiter::~QueueWaiter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    arm_.notify_all();
    // A watcher may sit in msgrcv of a queue that still exists: msgrcv is a
    // cancellation point, and the watchers allow cancellation only there.
    for (Watcher& w : watchers_) pthread_cancel(w.thread.native_handle());
    for (Watcher& w : watchers_) w.thread.join();
    if (wake_fd_ >= 0) close(wake_fd_);
}

void QueueWaiter::Watch(size_t index) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    Watcher& self = watchers_[index];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            arm_.wait(lock, [&] { return quit_ || self.armed; });
            if (quit_) return;
        }
        struct {
            long mtype;
            char text[1];
        } probe{};
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        const ssize_t got = msgrcv(self.queue_id, &probe, 0, 0, 0);
        const int error = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (got < 0 && error == EINTR) continue;
        // A message without text fits into no room and was taken: it goes
        // back to the queue for the server.
        if (got == 0) msgsnd(self.queue_id, &probe, 0, IPC_NOWAIT);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            self.armed = false;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
        // The queue is gone (removed at the server's end): nothing to watch.
        if (got < 0 && error != E2BIG) return;
    }
}

bool QueueWaiter::Wait(int max_ms, int stop_signal, bool (*stop)()) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Watcher& w : watchers_) w.armed = true;
    }
    arm_.notify_all();

    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, stop_signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool woken = false;
    if (!stop()) {
        pollfd wake{wake_fd_, POLLIN, 0};
        timespec limit{max_ms / 1000, (max_ms % 1000) * 1000000L};
        // The stop signal is let in only while sleeping, atomically.
        if (ppoll(&wake, 1, max_ms < 0 ? nullptr : &limit, &previous) > 0) {
            uint64_t count = 0;
            woken = read(wake_fd_, &count, sizeof count) == sizeof count;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return woken;
}

}  // namespace datasrv
