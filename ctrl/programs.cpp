// Starting, watching, killing and restarting the supervised programs.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctrl.hpp"

namespace qx_ctrl {

void SplitExeArgv(const char* line, SplitArgs& out) {
    out.count = 0;
    std::size_t length = 0;
    bool quoted = false;
    char* current = out.args[0].data();
    // Up to and including the terminating zero, which closes the last argument.
    for (const char* p = line;; ++p) {
        const char c = *p;
        if (c == '"') quoted = !quoted;
        if (c != '\0' && (quoted || c != ' ')) {
            if (length < kArgMax) current[length++] = c;
            continue;
        }
        current[length] = '\0';
        if (++out.count == kArgCountMax || c == '\0') return;
        current = out.args[out.count].data();
        length = 0;
    }
}

int startProg(CtrlState& state, ProgEntry& entry) {
    if (entry.Aktiv == 0) return 0;
    std::fflush(stdout);  // a child must not flush the supervisor's pending output again
    const pid_t pid = state.ops.fork();
    if (pid < 0) {
        const int error = errno;
        LogMsgf(state, PMS_ERROR, "fork(): error = %d (%s)\n", error, std::strerror(error));
        return -1;
    }
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // ignored only in the supervisor itself
        SplitArgs split;
        SplitExeArgv(entry.ExeArgv, split);
        char* argv[kArgCountMax + 2];
        argv[0] = entry.ExeName;
        for (std::size_t i = 0; i < split.count; ++i) argv[i + 1] = split.args[i].data();
        argv[split.count + 1] = nullptr;
        execv(entry.ExeName, argv);
        const int error = errno;
        LogMsgf(state, PMS_ERROR, "execve(): error = %d (%s)\n", error, std::strerror(error));
        _exit(254);
    }
    entry.Pid = static_cast<int32_t>(pid);
    entry.AliveStamp = state.ops.now();
    sleepWatchdog(state, entry.Sleep);
    return 0;
}

int killProg(CtrlState& state, ProgEntry& entry) {
    // Never 0 or a negative id: those would signal whole process groups,
    // the supervisor's own among them.
    // A process already reaped must not be signalled: its id may be reused.
    if (entry.Aktiv == 0 || entry.Pid <= 0 || entry.HasPendingStatus) return 0;
    const int result = state.ops.kill(entry.Pid, SIGKILL);
    if (result != 0) {
        LogMsgf(state, PMS_ERROR, "Programm killen: pid=%d Name=%s(%s)\n", entry.Pid, entry.ExeName, entry.ShortName);
    }
    return result;
}

namespace {

void Restart(CtrlState& state, ProgEntry& e) {
    LogMsgf(state, PMS_INFO, "Program restarten: pid=%d Name=%s(%s)\n", e.Pid, e.ExeName, e.ShortName);
    e.Pid = 0;
    e.HasPendingStatus = false;
    if (startProg(state, e) != 0) {
        LogMsgf(state, PMS_ERROR, "Program restarten: pid=%d Name=%s(%s)\n", e.Pid, e.ExeName, e.ShortName);
    }
}

// Polls one program: true when it ended (and must be started again).
bool PollEnded(CtrlState& state, ProgEntry& e) {
    int status = 0;
    pid_t changed;
    if (e.HasPendingStatus) {
        changed = e.Pid;
        status = e.PendingStatus;
        e.HasPendingStatus = false;
    } else {
        changed = state.ops.waitpid(e.Pid, &status, WNOHANG | WUNTRACED);
        if (changed < 0) {
            const int error = errno;
            std::printf("qx_ctrl: waitpid(): errno=%d (%s)\n", error, std::strerror(error));
            // Not our child any more: nothing will ever report its end, so start it anew.
            return error == ECHILD;
        }
    }
    if (changed != e.Pid) return false;
    if (WIFEXITED(status)) {
        LogMsgf(state, PMS_INFO, "Program exited: pid=%d, Status=%d, Name=%s(%s)\n", e.Pid, WEXITSTATUS(status),
                e.ExeName, e.ShortName);
        return true;
    }
    if (WIFSIGNALED(status)) {
        LogMsgf(state, PMS_INFO, "Program signaled: pid=%d, Signal=%d, Core=%d, Name=%s(%s)\n", e.Pid, WTERMSIG(status),
                status & 0x80, e.ExeName, e.ShortName);
        return true;
    }
    if (WIFSTOPPED(status)) {
        LogMsgf(state, PMS_INFO, "Program stopped: pid=%d, Stop=%d, Name=%s(%s)\n", e.Pid, WSTOPSIG(status), e.ExeName,
                e.ShortName);
        killProg(state, e);
    }
    return false;
}

void CheckKill(CtrlState& state, ProgEntry& e) {
    const time_t now = state.ops.now();
    const double silent = difftime(now, e.AliveStamp);
    int reason = 0;
    if (e.ChkAlive != 0 && silent > e.AliveTime) {
        reason = 1;
        ++e.KillCount;
    }
    if (e.AnzErrRestart != 0 && e.ErrCount >= e.AnzErrRestart) {
        reason = 2;
        ++e.KillCount;
        if ((e.ErrBits & 1) != 0) {
            LogMsgf(state, PMS_INFO, "Restarte PPP\n");
            std::fflush(stdout);
            state.ops.shell("killall -9 pppd");
        }
    }
    if (e.AnzErrReboot != 0 && e.KillCount >= e.AnzErrReboot) state.RebootRequest = 1;
    if (reason == 0) return;
    LogMsgf(state, PMS_INFO, "Programm killen: pid=%d Name=%s(%s), difftime=%9.3f, nKill=%d\n", e.Pid, e.ExeName,
            e.ShortName, silent, reason);
    killProg(state, e);
    e.AliveStamp = state.ops.now();
    e.ErrCount = 0;
    e.ErrBits = 0;
}

// Children that ended but were not polled by an entry (none should exist,
// but a zombie must never stay): reaped here, and a program's own end kept
// for its entry's next poll.
void ReapStrays(CtrlState& state, ProgTable& table) {
    int status = 0;
    pid_t pid;
    while ((pid = state.ops.waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& e : table) {
            if (e && e->Aktiv != 0 && e->Pid == pid) {
                e->HasPendingStatus = true;
                e->PendingStatus = status;
                break;
            }
        }
    }
}

}  // namespace

int ctrlProgs(CtrlState& state, ProgTable& table) {
    for (auto& slot : table) {
        if (!slot || slot->Aktiv == 0) continue;
        ProgEntry& e = *slot;
        if (e.Pid <= 0) {
            // Its last fork failed: try again in this pass.
            Restart(state, e);
        } else if (PollEnded(state, e)) {
            Restart(state, e);
        }
        if (e.Pid <= 0) continue;  // nothing runs that could be checked or killed
        CheckKill(state, e);
    }
    ReapStrays(state, table);
    return 0;
}

int pid2ProgNr(const ProgTable& table, int32_t pid, int32_t ppid) {
    // Entries without a process (Pid 0) never match: a sender whose parent
    // lies outside our pid namespace reports parent 0.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] && table[i]->Pid > 0 && table[i]->Pid == pid) return static_cast<int>(i);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] && table[i]->Pid > 0 && table[i]->Pid == ppid) return static_cast<int>(i);
    return -1;
}

int exitCtrl(CtrlState& state, ProgTable& table) {
    for (auto& slot : table) {
        if (slot) killProg(state, *slot);
        slot.reset();
    }
    return 0;
}

int startWatchdog(CtrlState&) { return 0; }
int stopWatchdog(CtrlState&) { return 0; }
int triggerWatchdog(CtrlState&) { return 0; }

int sleepWatchdog(CtrlState& state, uint32_t seconds) {
    const uint64_t period = static_cast<uint64_t>(state.WatchDogMs > 0 ? state.WatchDogMs : 1000);
    if (uint64_t{seconds} * 1000 < period) {
        state.ops.sleep(timespec{static_cast<time_t>(seconds), 0});
        triggerWatchdog(state);
        return 0;
    }
    const uint64_t slices = uint64_t{seconds} * 4000 / period;
    const uint64_t quarterMs = period / 4;
    const timespec slice{static_cast<time_t>(quarterMs / 1000), static_cast<long>(quarterMs % 1000) * 1000000L};
    for (uint64_t i = 0; i < slices && nDoLoop != 0; ++i) {
        state.ops.sleep(slice);
        triggerWatchdog(state);
    }
    return 0;
}

}  // namespace qx_ctrl
