// qx_ctrl's entry.  The supervisor runs before everything else and has a
// main of its own: it needs no attach and no program frame.
#include <cstdio>
#include <cstring>

#include "ctrl.hpp"

#ifndef QX_VERSION
// Used only when the build defines no QX_VERSION, so that --version still prints a second word.
#define QX_VERSION "unknown"
#endif

namespace {

// Printed unchanged by --help. Nothing derives it from the constants in ctrl.hpp (51200 bytes,
// 1800 s, the default log name), so a changed default has to be changed here as well.
const char kHelp[] =
    "qx_ctrl: the supervisor and common log of the qx measurement gateway runtime.\n"
    "\n"
    "Usage: qx_ctrl            (no arguments)\n"
    "       qx_ctrl --help     this text;  qx_ctrl --version  name and version\n"
    "\n"
    "Starts every active program of its table in INI order (fork and execv, each followed by\n"
    "its Sleep pause), restarts programs that end, kills programs that stay silent longer than\n"
    "AliveTime or send AnzErrRestart error messages (then \"killall -9 pppd\" when an error code\n"
    "was odd), and writes every message of the log queue 0xaffe0001 into the common log file.\n"
    "SIGUSR1 ends it: every program is killed and the log queue removed.\n"
    "\n"
    "INI file: the program's own path (argv[0]) with \".ini\" appended, e.g. /opt/qx/bin/qx_ctrl.ini.\n"
    "  [Common]  LogFileName= (default /tmp/qx_ctrl0.log)  MaxLogFileSize= (bytes, 51200)\n"
    "            WatchDogTime= (seconds, at least 1)  CycleTime= (seconds per turn, at least 1)\n"
    "  [Prog=<n>] (up to 20)  Nr=  Aktiv=  ShortName=  ExeName=  ExeArgv=  Sleep=\n"
    "            AnzErrRestart=  AnzErrReboot=  ChkAlive=  AliveTime=\n"
    "\n"
    "Log: the log file, rotated above MaxLogFileSize to <file>-YYYY-mm-dd_HH-MM and compressed\n"
    "with gzip; diagnostics on standard output.\n"
    "\n"
    "Environment: QX_ROOT (when set, the default log file lies below it);\n"
    "  QX_CTRL_ERROR_RESET_SECONDS (tests only: replaces the 1800 s after which an OK message\n"
    "  clears a program's error count).\n";

// True when any argument from index 1 on equals the option exactly. argv[0] is skipped, so a
// program path that looks like an option does not count. Null entries are passed over, and
// "--help=x" does not match.
bool Asks(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // --help is tested first, so a line with both options prints only the help. Either option
    // returns before CtrlMain, so nothing is started and no log is opened.
    if (Asks(argc, argv, "--help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (Asks(argc, argv, "--version")) {
        std::printf("qx_ctrl %s\n", QX_VERSION);
        return 0;
    }
    // Every other argument, known or not, goes to CtrlMain unchecked, and its result becomes the
    // exit status.
    return qx_ctrl::CtrlMain(argc, argv);
}
