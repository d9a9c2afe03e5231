/*
 * Runs the attach responder as a child and asks it to stop through the command queue. Construction
 * throws unless it prints "ready" within 10 s.
 */
#include "ipc_fixture.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <stdexcept>

#include "qx/attach.h"

namespace qx_test {

AttachResponder::AttachResponder(const std::vector<std::string>& args) : child_(QX_PROGRAM_ATTACH_RESPONDER, args) {
    if (!child_.WaitForStdout("ready\n", std::chrono::seconds(10)))
        throw std::runtime_error("attach_responder did not start");
}

AttachResponder::~AttachResponder() { Stop(); }

// A second call returns true without sending anything. When the queue is missing or the
// non-blocking send fails, the child is killed at once. Otherwise it gets 10 s before the kill.
// The result is true only on exit status 0.
bool AttachResponder::Stop() {
    if (stopped_) return true;
    stopped_ = true;
    const int queue = msgget(QX_KEY_CMD_QUEUE, 0);
    QX_CommandMsg stop{};
    stop.mtype = QX_CMD_STOP;
    if (queue < 0 || msgsnd(queue, &stop, QX_CMD_TEXT_SIZE, IPC_NOWAIT) != 0) {
        child_.Kill();  // cannot be asked: do not wait for it
        return false;
    }
    const std::optional<int> status = child_.WaitFor(std::chrono::seconds(10));
    if (!status) child_.Kill();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace qx_test
