// Shared pieces of the supervisor's tests: a state whose process services
// and clock are recorded fakes, and a log file in a temporary directory.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ctrl.hpp"

namespace ctrl_test {

struct Fakes {
    pid_t next_fork = 1000;  // pid returned by the next fork; -1 makes it fail (EAGAIN)
    time_t now = 1700000000;
    std::vector<std::pair<pid_t, int>> kills;
    std::vector<std::pair<pid_t, int>> waits;   // pid and options of every waitpid
    std::vector<std::pair<pid_t, int>> ended;   // what waitpid(pid) reports: pid and status
    std::vector<std::pair<pid_t, int>> strays;  // what waitpid(-1) reports
    int poll_errno = 0;                         // when set, waitpid(pid) fails with it
    std::vector<std::string> shell;
    std::vector<timespec> sleeps;
    int forks = 0;
};

// The one set of fakes behind FakeOps() (function pointers cannot capture).
Fakes& fakes();
qx_ctrl::CtrlOps FakeOps();

// A state with fake services, its log file in dir.
qx_ctrl::CtrlState FakeState(const std::filesystem::path& dir);

std::string Slurp(const std::filesystem::path& file);

}  // namespace ctrl_test
