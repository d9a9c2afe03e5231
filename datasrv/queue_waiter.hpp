// Sleeping until a message is in one of the data server's queues, without
// looking at them in time slices.  One thread per queue blocks in msgrcv with
// room for no text: the kernel returns it (E2BIG) as soon as a message is
// there and leaves that message in the queue, so the server's own receive
// still takes every message, in order, one per turn.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace datasrv {

class QueueWaiter {
public:
    // Watches the given queue identifiers.  Signals stay with the calling
    // thread (the watchers block them all).
    explicit QueueWaiter(const std::vector<int>& queue_ids);
    ~QueueWaiter();
    QueueWaiter(const QueueWaiter&) = delete;
    QueueWaiter& operator=(const QueueWaiter&) = delete;

    // Waits until a queue holds a message, max_ms passed (-1: no limit), a
    // signal arrived, or stop() returns true.  stop is checked with the
    // signals of stop_signal blocked, so a signal that sets it cannot slip in
    // between the check and the sleep.  True when woken by a message.
    bool Wait(int max_ms, int stop_signal, bool (*stop)());

private:
    void Watch(size_t index);

    struct Watcher {
        int queue_id = -1;
        bool armed = false;
        std::thread thread;
    };
    std::mutex mutex_;
    std::condition_variable arm_;
    bool quit_ = false;
    int wake_fd_ = -1;
    std::vector<Watcher> watchers_;
};

}  // namespace datasrv
