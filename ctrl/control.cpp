// The control loop: start everything, then one supervision pass and up to
// 100 log messages per turn until SIGUSR1.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctrl.hpp"

namespace qx_ctrl {

// Cleared only by the SIGUSR1 handler; volatile sig_atomic_t keeps the write from the handler
// visible to the loops that poll it.
volatile sig_atomic_t nDoLoop = 1;

namespace {

// Thin wrappers that RealOps hands to CtrlState, so supervision code reaches the system only
// through CtrlOps.
pid_t RealFork() { return fork(); }
int RealKill(pid_t pid, int signal_number) { return kill(pid, signal_number); }
pid_t RealWaitpid(pid_t pid, int* status, int options) { return waitpid(pid, status, options); }
int RealShell(const char* command) { return std::system(command); }
time_t RealNow() { return time(nullptr); }

// A signal cuts a pause short only when it ends the supervisor.
void RealSleep(const timespec& duration) {
    timespec left = duration;
    // After an interruption the sleep resumes with the time left, unless the flag has been
    // cleared; any other error ends the pause early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && nDoLoop != 0) {
    }
}

// An unset or empty variable, or a negative value, gives the default; text that is not a number
// gives 0 through atoi.
int ErrResetSecondsFromEnvironment() {
    const char* value = std::getenv(kErrResetEnv);
    if (value == nullptr || *value == '\0') return kDefaultErrResetSeconds;
    const int seconds = std::atoi(value);
    return seconds >= 0 ? seconds : kDefaultErrResetSeconds;
}

}  // namespace

CtrlOps RealOps() { return CtrlOps{RealFork, RealKill, RealWaitpid, RealShell, RealSleep, RealNow}; }

CtrlState::CtrlState() {
    // When the fixed path cannot be resolved, the bare default name is used.
    if (QX_FixedPath(kDefaultLogFileName, szLogFileName, sizeof szLogFileName) < 0) {
        std::snprintf(szLogFileName, sizeof szLogFileName, "%s", kDefaultLogFileName);
    }
}

void HandleLogMessage(CtrlState& state, ProgTable& table, const QX_LogMsg& message) {
    // A negative slot means the sender matches no supervised program; its text is logged, cut to
    // 399 characters.
    const int slot = pid2ProgNr(table, message.pid, message.ppid);
    // strnlen keeps the length within the field even when the received text has no terminator.
    const int textLength = static_cast<int>(strnlen(message.text, sizeof message.text));
    if (slot < 0) {
        LogMsgf(state, PMS_INFO, "Pid=%d: %.*s", message.pid, textLength < 399 ? textLength : 399, message.text);
        return;
    }
    ProgEntry& e = *table[static_cast<std::size_t>(slot)];
    const time_t now = state.ops.now();
    // Any message from a known program counts as a sign of life.
    e.AliveStamp = now;
    const int written = writeProgMsg(state, message, e);
    if (written < 0) {
        std::printf("qx_ctrl: writeProgMsg: ret=%d\n", written);
        std::fflush(stdout);
    }
    // Errors accumulate their count and code bits. An OK message clears them only once
    // ErrResetSeconds have passed since the last error, e.g. with 60, an error at 100 and OK at
    // 161 clears, OK at 150 does not.
    if (message.severity == PMS_ERROR) {
        ++e.ErrCount;
        e.ErrBits |= message.code;
        e.LastErrTime = now;
    } else if (message.severity == PMS_OK && e.ErrCount != 0) {
        if (difftime(now, e.LastErrTime) > state.ErrResetSeconds) {
            e.ErrCount = 0;
            e.ErrBits = 0;
        }
    }
}

void RunTurn(CtrlState& state, ProgTable& table) {
    ctrlProgs(state, table);

    QX_LogMsg message;
    // The watchdog is triggered before every receive, so draining up to kMessagesPerTurn messages
    // does not let it expire.
    for (int i = 0; i < kMessagesPerTurn; ++i) {
        triggerWatchdog(state);
        std::memset(&message, 0, sizeof message);
        int32_t length = QX_LOG_RECORD_LEN;
        if (rcvMsg(&rMsq, &message, &length) <= 0) break;
        HandleLogMessage(state, table, message);
    }

    ++state.nWatchDogLoop;
    // Tested for equality, so the watchdog is started only on the turn where the counter reaches
    // 600 / CycleTime, e.g. the 120th turn with CycleTime 5.
    if (state.nWatchDogLoop == 600 / state.CycleTime) {
        LogMsgf(state, PMS_INFO, "Starting WATCHDOG: nWatchDogLoop = %d", state.nWatchDogLoop);
        startWatchdog(state);
        state.WatchdogRunning = true;
    }

    // The watchdog is paused around checkLog and restarted after it.
    if (state.WatchdogRunning) stopWatchdog(state);
    checkLog(state);
    if (state.WatchdogRunning) startWatchdog(state);

    sleepWatchdog(state, static_cast<uint32_t>(state.CycleTime));
}

void sigUsr1(int) {
    // Only what is safe in a handler: one write and the flag.
    static const char kText[] = "QX-CTRL: sigUsr1(): beende Anwendung\n";
    const ssize_t ignored = write(STDOUT_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    nDoLoop = 0;
}

int CtrlMain(int argc, char** argv) {
    ProgTable table;
    CtrlState state;
    state.ErrResetSeconds = ErrResetSecondsFromEnvironment();

    // Every run starts with an empty log queue.
    openMsg(&rMsq);
    closeMsg(&rMsq);
    openMsg(&rMsq);

    const auto iniPath = IniPathFor(argc > 0 ? argv[0] : "");
    const int read = ReadKonfi(state, iniPath.data(), table);
    // A failed or empty configuration is logged, but the supervisor keeps running.
    if (read <= 0) LogMsgf(state, PMS_ERROR, "Fehler in ReadKonfi(); nRet = %d\n", read);

    struct sigaction action {};
    action.sa_handler = sigUsr1;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // A closed standard output must not end the parent of the whole system.
    signal(SIGPIPE, SIG_IGN);
    openLog(state);

    // Empty slots are reported, and inactive entries are printed but not started.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i]) {
            std::printf("<A<Schlecht %d\n", static_cast<int>(i));
            continue;
        }
        ProgEntry& e = *table[i];
        std::printf("startProg %2d; Exe: %s;   Argv: %s;   Sleep %d\n", e.Nr, e.ExeName, e.ExeArgv,
                    static_cast<int>(e.Sleep));
        std::fflush(stdout);
        if (e.Aktiv == 0) continue;
        LogMsgf(state, PMS_INFO, "startProg %2d; Exe: %s;   Argv: %s;   Sleep %d\n", e.Nr, e.ExeName, e.ExeArgv,
                static_cast<int>(e.Sleep));
        startProg(state, e);
    }
    std::fflush(stdout);

    while (nDoLoop != 0) RunTurn(state, table);

    // Shutdown order: stop the watchdog, close the queue, end the programs, then close the log.
    stopWatchdog(state);
    closeMsg(&rMsq);
    exitCtrl(state, table);
    closeLog(state);
    std::fflush(stdout);
    return 0;
}

}  // namespace qx_ctrl
