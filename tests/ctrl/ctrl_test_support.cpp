/*
 * Implements the process services and clock behind CtrlOps as fakes. Each fake records its call in
 * the single fakes() instance and answers from scripted fields there, so tests script the results
 * before a pass and read the record after it. FakeState resets that instance, so building a state
 * clears every earlier record.
 */
#include "ctrl_test_support.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ctrl_test {

Fakes& fakes() {
    static Fakes instance;
    return instance;
}

namespace {

// Counts every attempt, failed ones too; successful forks return consecutive pids starting at
// next_fork.
pid_t FakeFork() {
    ++fakes().forks;
    if (fakes().next_fork < 0) {
        errno = EAGAIN;
        return -1;
    }
    return fakes().next_fork++;
}

int FakeKill(pid_t pid, int signal_number) {
    fakes().kills.emplace_back(pid, signal_number);
    return 0;
}

// A poll of one pid fails with poll_errno when it is set. Otherwise the poll takes and removes the
// first entry in ended for that pid, while -1 takes the first entry of strays whatever its pid. A
// return of 0 means nothing ended, and options are only recorded.
pid_t FakeWaitpid(pid_t pid, int* status, int options) {
    fakes().waits.emplace_back(pid, options);
    if (pid > 0 && fakes().poll_errno != 0) {
        errno = fakes().poll_errno;
        return -1;
    }
    auto& list = pid == -1 ? fakes().strays : fakes().ended;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (pid == -1 || it->first == pid) {
            const pid_t got = it->first;
            *status = it->second;
            list.erase(it);
            return got;
        }
    }
    return 0;
}

int FakeShell(const char* command) {
    fakes().shell.emplace_back(command);
    return 0;
}

void FakeSleep(const timespec& duration) { fakes().sleeps.push_back(duration); }

time_t FakeNow() { return fakes().now; }

}  // namespace

qx_ctrl::CtrlOps FakeOps() { return {FakeFork, FakeKill, FakeWaitpid, FakeShell, FakeSleep, FakeNow}; }

qx_ctrl::CtrlState FakeState(const std::filesystem::path& dir) {
    fakes() = Fakes{};
    qx_ctrl::CtrlState state;
    state.ops = FakeOps();
    std::snprintf(state.szLogFileName, sizeof state.szLogFileName, "%s", (dir / "ctrl.log").c_str());
    return state;
}

std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace ctrl_test
