// qx_ctrl: the supervisor.  It starts every program of its table, restarts
// the ones that end, kills the ones that fall silent or report too many
// errors, and writes the common log that all programs send over the log
// queue.  Being the parent of the whole system, it must never crash, block
// or overrun, whatever its INI file, its children or the queue hold.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "qx.h"

namespace qx_ctrl {

// ---- Program table ----------------------------------------------------------

constexpr int kProgSlots = 20;
constexpr std::size_t kShortNameMax = 20;   // characters kept of "ShortName="
constexpr std::size_t kExeNameMax = 200;    // characters kept of "ExeName="
constexpr std::size_t kExeArgvSize = 1000;  // the argument line's buffer
constexpr std::size_t kExeArgvTaken = 500;  // characters kept of "ExeArgv="
constexpr std::size_t kArgMax = 99;         // characters of one split argument
constexpr std::size_t kArgCountMax = 48;    // arguments after argument 0

struct ProgEntry {
    int32_t Nr = -1;
    int32_t Aktiv = 0;
    char ShortName[kShortNameMax + 1] = {};  // room for the terminator of 20 characters
    char ExeName[kExeNameMax + 1] = {};
    char ExeArgv[kExeArgvSize] = {};
    uint32_t Sleep = 0;
    int32_t AnzErrRestart = 0;
    int32_t AnzErrReboot = 0;
    uint32_t ChkAlive = 0;
    int32_t AliveTime = 0;
    int32_t Pid = 0;
    time_t AliveStamp = 0;
    int32_t ErrBits = 0;
    int32_t ErrCount = 0;
    int32_t KillCount = 0;
    time_t LastErrTime = 0;
    int32_t ProgNr = 0;
    // The end of this program, taken by the sweep for stray children before
    // its own poll saw it; handled by the next pass as if polled then.
    bool HasPendingStatus = false;
    int PendingStatus = 0;
};

using ProgTable = std::array<std::unique_ptr<ProgEntry>, kProgSlots>;

// ---- Supervisor state ---------------------------------------------------------

// The process services the supervisor uses, replaceable so that tests can
// drive the control logic through a failing fork or a moving clock.
struct CtrlOps {
    pid_t (*fork)();
    int (*kill)(pid_t pid, int signal_number);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    int (*shell)(const char* command);
    void (*sleep)(const timespec& duration);
    time_t (*now)();
};
CtrlOps RealOps();

constexpr std::size_t kLogNameSize = 512;  // "LogFileName=" and its terminator
constexpr int kDefaultMaxLogFileSize = 51200;
constexpr const char* kDefaultLogFileName = "/tmp/qx_ctrl0.log";
constexpr int kDefaultErrResetSeconds = 1800;
// Test-only: replaces the 1800 seconds after which an OK message clears a
// program's error count, so tests need not wait half an hour.
constexpr const char* kErrResetEnv = "QX_CTRL_ERROR_RESET_SECONDS";

struct CtrlState {
    int LogFd = -1;
    int WatchDogMs = 1000;
    int RebootRequest = 0;
    int CycleTime = 1;
    char szLogFileName[kLogNameSize] = {};
    long nMaxLogFileSize = kDefaultMaxLogFileSize;
    int ErrResetSeconds = kDefaultErrResetSeconds;
    int nWatchDogLoop = 0;  // turns counted by the control loop
    bool WatchdogRunning = false;
    CtrlOps ops = RealOps();

    CtrlState();  // default log file name (below QX_ROOT)
};

// 1 while the control loop runs; cleared by SIGUSR1.
extern volatile sig_atomic_t nDoLoop;

// ---- INI file -------------------------------------------------------------------

constexpr int kIniBufferSize = 1000;

// Fills the table and the "Common" settings from the INI file; AnzData.
int ReadKonfi(CtrlState& state, const char* iniPath, ProgTable& table);
// argv[0] with ".ini" appended (at most 512 characters of argv[0]).
std::array<char, kLogNameSize + 4> IniPathFor(const char* argv0);

// ---- Programs ------------------------------------------------------------------

// The arguments split from an "ExeArgv=" line (argument 0 excluded).
struct SplitArgs {
    std::array<std::array<char, kArgMax + 1>, kArgCountMax> args{};
    std::size_t count = 0;
};
void SplitExeArgv(const char* line, SplitArgs& out);

int startProg(CtrlState& state, ProgEntry& entry);
int killProg(CtrlState& state, ProgEntry& entry);
int ctrlProgs(CtrlState& state, ProgTable& table);
int pid2ProgNr(const ProgTable& table, int32_t pid, int32_t ppid);
int exitCtrl(CtrlState& state, ProgTable& table);

int startWatchdog(CtrlState& state);
int stopWatchdog(CtrlState& state);
int triggerWatchdog(CtrlState& state);
int sleepWatchdog(CtrlState& state, uint32_t seconds);

// ---- Log sink -------------------------------------------------------------------

constexpr std::size_t kLineBufferSize = 500;
constexpr std::size_t kRotatedNameSize = kLogNameSize + 32;  // path, "-", stamp, "-NNN"
constexpr const char* kOwnSource = "QX-CONTROL";

// One log line "%10s: %s %4s,%2X: %s" in the 500-byte buffer; a longer line
// is cut, keeping the text's line end.  Returns the length.
std::size_t FormatLogLine(std::span<char, kLineBufferSize> out, const char* source, time_t when, int severity,
                          int32_t code, std::string_view text);
const char* SeverityWord(int severity);
// The log path, "-" and the local time as "%Y-%m-%d_%H-%M"; false (and an
// empty name) when it does not fit.
bool RotatedLogName(std::span<char> out, const char* logPath, const tm& local);
// gzip of one file, run without a shell and waited for: the wait status, or
// -1 when it could not be started.
int CompressFile(const char* path);

int openLog(CtrlState& state);
int closeLog(CtrlState& state);
int writeLog(CtrlState& state, const char* text, int* length);
int writeLogMsg(CtrlState& state, int severity, const char* text);
// printf-formatted own message.
int LogMsgf(CtrlState& state, int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
int writeProgMsg(CtrlState& state, const QX_LogMsg& message, const ProgEntry& entry);
int checkLog(CtrlState& state);

// ---- Control loop ----------------------------------------------------------------

constexpr int kMessagesPerTurn = 100;

// Supervision by one received log message.
void HandleLogMessage(CtrlState& state, ProgTable& table, const QX_LogMsg& message);
// One turn: a pass, up to 100 messages, the watchdog count, the log check, the sleep.
void RunTurn(CtrlState& state, ProgTable& table);
void sigUsr1(int signal_number);
// The whole program after the command-line options: 0.
int CtrlMain(int argc, char** argv);

}  // namespace qx_ctrl
