// The real qx_ctrl in a sandbox, supervising ctrl_child programs: start
// order and pauses, restarts, kills for silence and errors with the PPP
// restart, the error-count reset, senders, rotation, a deleted log file,
// SIGUSR1, and the timing figures (restart latency, turns under a flood,
// idle CPU).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built qx_ctrl through a symlink in a sandbox, with its INI file written beside the link
// and ctrl_child programs configured through their ExeArgv. Children given a record= file append
// start and end lines to it, which Read parses into a Record of pids, arguments and millisecond
// times. SetUp makes the test process a child subreaper, so programs the supervisor leaves behind
// become the test's children, and KillLeftovers kills and reaps them after each test. Tests wait
// with timeouts on the log file, the record files or the supervisor's stdout, and some print and
// record timing figures.
const fs::path kCtrl = QX_PROGRAM_QX_CTRL;
const fs::path kChild = QX_PROGRAM_CTRL_CHILD;
const fs::path kKillall = fs::path(QX_TEST_SOURCE_DIR) / "../tools/ctrl_children/killall";

// One start line of a record file: the child's pid, its millisecond stamp, and all text after
// args=.
struct Start {
    int pid = 0;
    long long ms = 0;
    std::string args;
};

struct Record {
    std::vector<Start> starts;
    std::vector<std::pair<int, long long>> ends;  // pid, ms
};

std::string Text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Overlapping matches count too, since each search resumes one character past the last hit.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A program section of the INI file.
std::string Prog(int n, const std::string& name, const std::string& argv, const std::string& keys = "") {
    // Extra keys follow the defaults; the start-order test passes Aktiv=0 this way and expects
    // that program to stay off.
    return "[Prog=" + std::to_string(n) + "]\nNr=" + std::to_string(n) + "\nAktiv=1\nShortName=" + name +
           "\nExeName=" + kChild.string() + "\nExeArgv=" + argv + "\n" + keys;
}

class CtrlSystem : public ::testing::Test {
protected:
    void SetUp() override {
        qx_test::EnterPrivateIpcNamespace();
        // Programs the supervisor leaves behind become ours, so none outlives the test.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(sandbox.path("/bin"));
        fs::create_directories(sandbox.path("/path"));
        fs::copy_file(kKillall, sandbox.path("/path/killall"));
        // The INI file lies beside the program's path: the supervisor runs through a link.
        fs::create_symlink(kCtrl, ctrl_path());
    }

    // SIGUSR1 ends the supervisor as in the shutdown test. Whether or not it ends within 5 s, the
    // Process is then dropped, and every process still parented to the test is killed and reaped.
    void TearDown() override {
        if (ctrl_ && ctrl_->Running()) {
            ctrl_->Signal(SIGUSR1);
            ctrl_->WaitFor(5s);
        }
        ctrl_.reset();
        KillLeftovers();
    }

    fs::path ctrl_path() const { return sandbox.path("/bin/qx_ctrl"); }
    fs::path record(const std::string& name) const { return sandbox.path("/" + name + ".rec"); }
    // The log file used when the INI names none, as in the tests that set no LogFileName.
    fs::path log_path() const { return sandbox.path("/tmp/qx_ctrl0.log"); }

    void StartCtrl(const std::string& ini, std::vector<std::string> env = {}) {
        qx_test::WriteFile(sandbox.path("/bin/qx_ctrl.ini"), ini);
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + sandbox.path("/path").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        env.push_back("QX_KILLALL_RECORD=" + sandbox.path("/killall.calls").string());
        ctrl_ = std::make_unique<qx_test::Process>(ctrl_path(), std::vector<std::string>{}, env);
    }

    std::string Log() const { return Text(log_path()); }

    // Rereads the whole log on every poll until text occurs the given number of times or more.
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const {
        return qx_test::WaitUntil([&] { return Count(Log(), text) >= times; }, timeout);
    }

    // Lines matching neither format are skipped, and a missing record file yields an empty Record.
    Record Read(const std::string& name) const {
        Record r;
        for (const std::string& line : Lines(Text(record(name)))) {
            int pid = 0;
            int ppid = 0;
            long long ms = 0;
            if (std::sscanf(line.c_str(), "start pid=%d ppid=%d ms=%lld", &pid, &ppid, &ms) == 3) {
                r.starts.push_back({pid, ms, line.substr(line.find("args=") + 5)});
            } else if (std::sscanf(line.c_str(), "end pid=%d ms=%lld", &pid, &ms) == 2) {
                r.ends.emplace_back(pid, ms);
            }
        }
        return r;
    }

    bool WaitStarts(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const {
        return qx_test::WaitUntil([&] { return Read(name).starts.size() >= n; }, timeout);
    }

    // Kills and reaps every process that was left to us.
    void KillLeftovers() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The command name in parentheses may hold blanks or parentheses itself, so state and
            // parent are read after the last ')'.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            // Only processes whose parent is the test are killed.
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
                kill(std::stoi(pid), SIGKILL);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            // Reaps without blocking: a returned pid loops on, -1 means no children remain, and 0
            // waits another 10 ms until the two-second deadline.
            const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
            if (reaped > 0) continue;
            if (reaped < 0 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
    }

    qx_test::Sandbox sandbox;
    std::unique_ptr<qx_test::Process> ctrl_;
};

TEST_F(CtrlSystem, HelpAndVersionAnswerWithoutStartingAnything) {
    qx_test::WriteFile(sandbox.path("/bin/qx_ctrl.ini"), Prog(1, "A", "record=" + record("a").string()));
    for (const char* option : {"--help", "--version"}) {
        qx_test::Process ctrl(ctrl_path(), {option});
        const std::optional<int> status = ctrl.WaitFor(5s);
        ASSERT_TRUE(status.has_value()) << option;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << option;
        EXPECT_TRUE(ctrl.Stdout().starts_with("qx_ctrl")) << ctrl.Stdout();
    }
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_FALSE(fs::exists(record("a")));
    // msgget without IPC_CREAT fails when the queue does not exist, so this shows no log queue was
    // created.
    EXPECT_LT(msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), 0), 0);
}

TEST_F(CtrlSystem, StartsActiveProgramsInTableOrderEachFollowedByItsPause) {
    const std::string r1 = record("first").string();
    StartCtrl("[Common]\nCycleTime=1\n" + Prog(1, "FIRST", "record=" + r1 + " -c \"/home/x y\" -v", "Sleep=1\n") +
              Prog(2, "OFF", "record=" + record("off").string(), "Aktiv=0\n") +
              Prog(3, "SECOND", "record=" + record("second").string()));
    ASSERT_TRUE(WaitStarts("second", 1, 5s)) << ctrl_->Stdout();
    const Record first = Read("first");
    const Record second = Read("second");
    ASSERT_EQ(first.starts.size(), 1u);
    // The child prints each argument in brackets: the quotes around /home/x y stay, and the blank
    // inside them does not split.
    EXPECT_EQ(first.starts[0].args, "[record=" + r1 + "][-c][\"/home/x y\"][-v]");
    // The first program's Sleep=1 delays the second program's start; 950 ms is the bound checked.
    EXPECT_GE(second.starts[0].ms - first.starts[0].ms, 950) << "the first program's pause";
    EXPECT_FALSE(fs::exists(record("off")));

    ASSERT_TRUE(WaitLog("startProg  3", 2s));
    const std::string out = ctrl_->Stdout();
    EXPECT_NE(out.find("startProg  1; Exe: " + kChild.string() + ";   Argv: record=" + r1 +
                       " -c \"/home/x y\" -v;   Sleep 1\n"),
              std::string::npos)
        << out;
    // stdout also lists the inactive program, which the log leaves out.
    EXPECT_NE(out.find("startProg  2; Exe: "), std::string::npos);
    EXPECT_NE(out.find("<A<Schlecht 3\n"), std::string::npos);
    EXPECT_NE(out.find("<A<Schlecht 19\n"), std::string::npos);
    const std::string log = Log();
    EXPECT_NE(log.find("INFO, 0: startProg  1; Exe: "), std::string::npos) << log;
    EXPECT_EQ(log.find("startProg  2"), std::string::npos) << "inactive programs are not logged";
    EXPECT_LT(log.find("startProg  1"), log.find("startProg  3"));
}

TEST_F(CtrlSystem, RestartsProgramsThatExitCrashStopOrCannotStart) {
    StartCtrl("[Common]\nCycleTime=1\n" + Prog(1, "EXIT3", "record=" + record("exit").string() + " sleep=200 exit=3") +
              Prog(2, "SEGV", "record=" + record("segv").string() + " sleep=200 signal=11") +
              Prog(3, "STOP", "record=" + record("stop").string() + " sleep=200 stop") +
              "[Prog=4]\nNr=4\nAktiv=1\nShortName=BAD\nExeName=" + sandbox.path("/none").string() + "\n");
    ASSERT_TRUE(WaitStarts("exit", 3, 6s)) << Log();
    ASSERT_TRUE(WaitStarts("segv", 2, 3s)) << Log();
    ASSERT_TRUE(WaitStarts("stop", 2, 3s)) << Log();
    // The fourth program's executable does not exist, so its execve fails with ENOENT and its
    // process ends with status 254.
    ASSERT_TRUE(WaitLog("Status=254, Name=" + sandbox.path("/none").string() + "(BAD)\n", 3s)) << Log();

    const Record exit = Read("exit");
    const Record segv = Read("segv");
    const Record stop = Read("stop");
    const std::string log = Log();
    const std::string child = kChild.string();
    const auto expect_line = [&](const std::string& line) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    };
    const std::string p1 = std::to_string(exit.starts[0].pid);
    expect_line("INFO, 0: Program exited: pid=" + p1 + ", Status=3, Name=" + child + "(EXIT3)\n");
    expect_line("INFO, 0: Program restarten: pid=" + p1 + " Name=" + child + "(EXIT3)\n");
    const std::string ps = std::to_string(segv.starts[0].pid);
    expect_line("INFO, 0: Program signaled: pid=" + ps + ", Signal=11, Core=0, Name=" + child + "(SEGV)\n");
    const std::string pt = std::to_string(stop.starts[0].pid);
    expect_line("INFO, 0: Program stopped: pid=" + pt + ", Stop=19, Name=" + child + "(STOP)\n");
    // A stopped program is logged as stopped, then killed with SIGKILL and seen ending by that
    // signal.
    expect_line("INFO, 0: Program signaled: pid=" + pt + ", Signal=9, Core=0, Name=" + child + "(STOP)\n");
    expect_line(" ERR, 0: execve(): error = 2 (No such file or directory)\n");
    expect_line("INFO, 0: Program restarten: pid=");

    // Restart latency: from a program's end to its next start.
    long long worst = 0;
    // Pairs each end with the start after it; the bounds skip an end whose next start has not been
    // recorded yet.
    for (std::size_t i = 0; i + 1 < exit.starts.size() && i < exit.ends.size(); ++i) {
        worst = std::max(worst, exit.starts[i + 1].ms - exit.ends[i].second);
    }
    std::printf("restart latency (CycleTime 1 s): worst %lld ms over %zu restarts\n", worst, exit.starts.size() - 1);
    RecordProperty("restart_latency_ms", static_cast<int>(worst));
    // One CycleTime plus 100 ms.
    EXPECT_LE(worst, 1100);
}

TEST_F(CtrlSystem, KillsSilentProgramsAndOnesWithTooManyErrorsRestartingPppOnAnOddCode) {
    // Silence is measured in whole seconds: a turn of 1.01 s may show as 2 s.
    StartCtrl(
        "[Common]\nCycleTime=1\n" +
        Prog(1, "SILENT", "record=" + record("silent").string(), "ChkAlive=1\nAliveTime=1\n") +
        Prog(2, "CHATTY", "record=" + record("chatty").string() + " every=200,3,0,lebt", "ChkAlive=1\nAliveTime=2\n") +
        Prog(3, "ERRODD", "log=5,2,a log=5,1,b log=5,4,c", "AnzErrRestart=3\n") +
        Prog(4, "ERREVEN", "log=5,2,a log=5,4,b log=5,8,c", "AnzErrRestart=3\n"));
    // log=5,2,a sends an error with code 2 and text a, as the " ERR, 2: b" line of the reset test
    // shows. ERRODD's second code is odd; ERREVEN's codes are all even.
    ASSERT_TRUE(WaitStarts("silent", 2, 6s)) << Log();
    ASSERT_TRUE(WaitLog("(ERREVEN), difftime=", 3s)) << Log();
    ASSERT_TRUE(WaitLog("(ERRODD), difftime=", 3s)) << Log();
    ctrl_->Signal(SIGUSR1);  // a finished log to read
    ASSERT_TRUE(ctrl_->WaitFor(3s).has_value());

    const std::string log = Log();
    const Record silent = Read("silent");
    EXPECT_TRUE(std::regex_search(log, std::regex("Programm killen: pid=" + std::to_string(silent.starts[0].pid) +
                                                  " Name=[^\n]*\\(SILENT\\), difftime= +[2-9]\\.000, nKill=1\n")))
        << log;
    EXPECT_EQ(log.find("(CHATTY), difftime="), std::string::npos) << "a program that logs stays";
    EXPECT_EQ(Read("chatty").starts.size(), 1u);

    // Every PPP restart comes right before the kill of the program with the odd code.
    const std::vector<std::string> lines = Lines(log);
    std::size_t ppp = 0;
    // Each PPP restart line must be directly followed by ERRODD's kill line, and every error kill
    // must log nKill=2.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Restarte PPP") != std::string::npos) {
            ++ppp;
            ASSERT_LT(i + 1, lines.size());
            EXPECT_NE(lines[i + 1].find("(ERRODD), difftime="), std::string::npos) << lines[i + 1];
        }
        if (lines[i].find("(ERREVEN), difftime=") != std::string::npos ||
            lines[i].find("(ERRODD), difftime=") != std::string::npos) {
            EXPECT_TRUE(lines[i].ends_with(", nKill=2")) << lines[i];
        }
    }
    EXPECT_GE(ppp, 1u);
    // The recording killall was run through the shell, found first on PATH.
    EXPECT_EQ(Lines(Text(sandbox.path("/killall.calls"))), std::vector<std::string>(ppp, "-9 pppd"));
}

TEST_F(CtrlSystem, AnOkMessageLongAfterTheLastErrorClearsTheErrorCount) {
    // The test-only setting shortens the half hour to 2 seconds.
    StartCtrl("[Common]\nCycleTime=1\n" +
                  Prog(1, "LATEOK", "log=5,2,a sleep=4500 log=2,0,ok log=5,2,b", "AnzErrRestart=2\n") +
                  Prog(2, "EARLYOK", "log=5,2,a log=2,0,ok sleep=4500 log=5,2,b", "AnzErrRestart=2\n"),
              {"QX_CTRL_ERROR_RESET_SECONDS=2"});
    // EARLYOK's OK came right after its first error, within the 2 s, so its second error brings
    // the count to AnzErrRestart 2 and it is killed.
    ASSERT_TRUE(WaitLog("(EARLYOK), difftime=", 8s)) << Log();
    ASSERT_TRUE(WaitLog(" ERR, 2: b\n", 2s, 2)) << Log();
    std::this_thread::sleep_for(1500ms);  // a pass after the second error
    // LATEOK's OK came 4.5 s after its first error, so its count was cleared, and the second error
    // leaves it at one, below the limit.
    EXPECT_EQ(Log().find("(LATEOK), difftime="), std::string::npos) << Log();
}

TEST_F(CtrlSystem, LogsProgramsGrandchildrenAndUnknownSendersFromTheFirstLineOn) {
    // Left from an earlier run: discarded when the supervisor starts.
    ASSERT_EQ(openMsg(&rMsq), 0);
    writeMsg(&rMsq, PMS_INFO, 0, "aus dem letzten Lauf");
    // Prog 2 has no Nr key, which gives the invalid-number line the log must begin with.
    StartCtrl("[Common]\nCycleTime=1\n" + Prog(1, "GRAND", "grandchild=vom_Enkel log=4,0x1A,Takt_zu_lang") +
              "[Prog=2]\nAktiv=0\n");
    ASSERT_TRUE(WaitLog("WARN,1A: Takt_zu_lang", 4s)) << Log();
    // Sent from the test process itself, which belongs to no program.
    writeMsg(&rMsq, PMS_WARNING, 0x1A, "fremd");
    ASSERT_TRUE(WaitLog(": fremd\n", 3s)) << Log();

    const std::string log = Log();
    EXPECT_EQ(log.find("aus dem letzten Lauf"), std::string::npos) << log;
    // The time stamp of each log line, two digits per field.
    const std::string time = "[0-3][0-9]-[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
    // The grandchild's line is headed by GRAND, the program it descends from.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n     GRAND: " + time + " INFO, 0: vom_Enkel\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n     GRAND: " + time + " WARN,1A: Takt_zu_lang\n"))) << log;
    // The foreign message came from the test process, so its own pid follows Pid=.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\nQX-CONTROL: " + time + " INFO, 0: Pid=" + std::to_string(getpid()) + ": fremd\n")))
        << log;
    // The first line is written before the log file is opened: it arrives through the reopen.
    EXPECT_TRUE(std::regex_search(log, std::regex("^QX-CONTROL: " + time +
                                                  " INFO, 0: Progr\\[2\\] mit Nummer ungueltig: nNr = -1\n"
                                                  "writeLog: CLOSE --- OPEN --- WRITE: nRet=73, nFd=[0-9]+\n")))
        << log;
}

TEST_F(CtrlSystem, RotatesTheLogAboveMaxLogFileSizeAndCompressesItWithoutAShell) {
    const fs::path dir = sandbox.path("/log dir");
    fs::create_directories(dir);
    // The log name has blanks, quotes and a semicolon; compressing it through a shell would run
    // the touch and create INJECTED.
    const fs::path log = dir / "qx ctrl';touch INJECTED;'.log";
    StartCtrl("[Common]\nCycleTime=1\nMaxLogFileSize=1000\nLogFileName=" + log.string() + "\n" +
              Prog(1, "CHATTY", "every=50,3,0,eine_Zeile_fuer_die_Rotation"));
    // Escapes regex metacharacters of the file name so it matches literally, followed by the date
    // and minute of the rotation and .gz.
    const std::regex rotated(
        std::regex_replace(log.filename().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}\\.gz");
    const auto rotated_files = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(dir))
            if (std::regex_match(e.path().filename().string(), rotated)) found.push_back(e.path());
        return found;
    };
    ASSERT_TRUE(qx_test::WaitUntil([&] { return !rotated_files().empty(); }, 5s)) << ctrl_->Stdout();
    EXPECT_FALSE(fs::exists(dir / "INJECTED"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "INJECTED"));  // the supervisor's working directory
    qx_test::Process gunzip("/bin/gzip", {"-dc", rotated_files()[0].string()});
    const std::optional<int> unpacked = gunzip.WaitFor(5s);
    ASSERT_TRUE(unpacked && WIFEXITED(*unpacked) && WEXITSTATUS(*unpacked) == 0) << gunzip.Stderr();
    const std::string old = gunzip.Stdout();
    EXPECT_GT(old.size(), 1000u);
    // The rotated file holds more than the 1000-byte threshold, but not much more.
    EXPECT_LT(old.size(), 1000u + 100 * 499 + 4096);
    EXPECT_NE(old.find("    CHATTY: "), std::string::npos);
    // A new log file is in place after the rotation.
    EXPECT_TRUE(fs::exists(log));
}

TEST_F(CtrlSystem, ADeletedLogFileComesBackWhenItsRotationFails) {
    StartCtrl("[Common]\nCycleTime=1\nMaxLogFileSize=1500\n" + Prog(1, "CHATTY", "every=50,3,0,weiter"));
    ASSERT_TRUE(WaitLog(": weiter\n", 3s));
    // The next rotation finds no file to rename and prints the failure with errno 2 on stdout.
    fs::remove(log_path());
    ASSERT_TRUE(ctrl_->WaitForStdout("writeLog: rename(): errno=2 (No such file or directory)\n", 6s))
        << ctrl_->Stdout();
    ASSERT_TRUE(WaitLog(": weiter\n", 3s)) << "lines go to the file created anew";
}

TEST_F(CtrlSystem, Sigusr1EndsTheSupervisorKillsItsProgramsAndRemovesTheLogQueue) {
    // B logs once and then stays silent: a program that logs after the
    // supervisor removed the queue, before its kill, would make it anew.
    StartCtrl("[Common]\nCycleTime=1\n" + Prog(1, "A", "record=" + record("a").string()) +
              Prog(2, "B", "record=" + record("b").string() + " log=3,0,x", "Sleep=0\n"));
    ASSERT_TRUE(WaitStarts("a", 1, 3s));
    ASSERT_TRUE(WaitStarts("b", 1, 3s));
    ASSERT_TRUE(WaitLog(": x\n", 3s));
    ASSERT_GE(msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), 0), 0);

    ctrl_->Signal(SIGUSR1);
    const std::optional<int> status = ctrl_->WaitFor(3s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(ctrl_->Stdout().find("QX-CTRL: sigUsr1(): beende Anwendung\n"), std::string::npos);
    const int queue = msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), 0);
    // errno is saved at once, before any other call can change it.
    const int error = errno;
    EXPECT_LT(queue, 0);
    EXPECT_EQ(error, ENOENT);
    // The programs, now ours, were killed.
    for (const char* name : {"a", "b"}) {
        const int pid = Read(name).starts.at(0).pid;
        int child_status = 0;
        // The programs became the test's children when the supervisor exited, so the test can reap
        // them; this polls until each killed program's status arrives.
        ASSERT_TRUE(qx_test::WaitUntil([&] { return waitpid(pid, &child_status, WNOHANG) == pid; }, 2s)) << name;
        EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGKILL) << name;
    }
}

// A program that floods the queue: the supervisor still takes 100 messages a
// turn, and beyond the time of its 100 synchronous writes a turn lasts its
// CycleTime, however full the queue is.
TEST_F(CtrlSystem, AFloodingProgramGetsOneHundredLinesPerTurnAndTurnsKeepTime) {
    // Room for about 2000 messages, so the queue never runs dry within a turn.
    std::ofstream("/proc/sys/kernel/msgmnb") << (1 << 20);
    // 1 << 20 is 1048576; if the write did not take, the test is skipped.
    if (Text("/proc/sys/kernel/msgmnb") != "1048576\n") GTEST_SKIP() << "cannot enlarge the queue in this namespace";
    StartCtrl("[Common]\nCycleTime=1\nMaxLogFileSize=100000000\n" + Prog(1, "FLOOD", "flood=flut"));

    using clock = std::chrono::steady_clock;
    struct Turn {
        clock::time_point first, last;  // first and last change of the line count
        std::size_t lines;              // count after the turn
    };
    std::vector<Turn> turns;
    std::size_t count = 0;
    // Five turns, however slow the disk makes them.
    const auto end = clock::now() + 12s;
    // Samples the line count every 5 ms, starting a new turn when a change comes more than 700 ms
    // after the last one.
    while (clock::now() < end && turns.size() < 5) {
        const std::size_t n = Count(Log(), ": flut ");
        const auto now = clock::now();
        if (n != count) {
            // Between two turns the supervisor sleeps a whole CycleTime; within
            // a turn the writes follow each other.
            if (turns.empty() || now - turns.back().last > 700ms) turns.push_back({now, now, n});
            turns.back().last = now;
            turns.back().lines = n;
            count = n;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(turns.size(), 5u);
    const auto ms = [](clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    long long longest_turn = 0;
    long long longest_writes = 0;
    long long longest_rest = 0;
    std::printf("flood: lines per turn:");
    // The first turn may have begun before sampling, the last may still be writing.
    for (std::size_t i = 1; i + 1 < turns.size(); ++i) {
        const std::size_t lines = turns[i].lines - turns[i - 1].lines;
        std::printf(" %zu", lines);
        EXPECT_EQ(lines, 100u);
        // A turn runs from its first new line to the next turn's first. Writing runs from the
        // first change to the last, and the rest from the last change to the next turn.
        longest_turn = std::max(longest_turn, ms(turns[i + 1].first - turns[i].first));
        longest_writes = std::max(longest_writes, ms(turns[i].last - turns[i].first));
        longest_rest = std::max(longest_rest, ms(turns[i + 1].first - turns[i].last));
    }
    std::printf("; longest turn %lld ms = writing up to %lld ms + the rest up to %lld ms (CycleTime 1000 ms)\n",
                longest_turn, longest_writes, longest_rest);
    RecordProperty("flood_longest_turn_ms", static_cast<int>(longest_turn));
    // The rest after the writes is at most one CycleTime plus 150 ms.
    EXPECT_LE(longest_rest, 1000 + 150);
}

TEST_F(CtrlSystem, WritesSynchronouslyAndUsesAlmostNoProcessorWhileIdle) {
    StartCtrl("[Common]\nCycleTime=1\n" + Prog(1, "A", "record=" + record("a").string()) +
              Prog(2, "B", "record=" + record("b").string()));
    ASSERT_TRUE(WaitStarts("b", 1, 3s));
    const std::string proc = "/proc/" + std::to_string(ctrl_->pid());

    // The log file is open for appending, every line reaching the disk before the write returns.
    int flags = -1;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
        std::error_code error;
        // Errors go into error_code, so a descriptor closed during the scan does not throw; only
        // the log file's descriptor is read.
        if (fs::read_symlink(fd.path(), error) != log_path()) continue;
        std::istringstream info(Text(proc + "/fdinfo/" + fd.path().filename().string()));
        // fdinfo gives the open flags in octal.
        for (std::string key; info >> key;)
            if (key == "flags:") info >> std::oct >> flags;
    }
    ASSERT_GE(flags, 0) << "no descriptor of the log file";
    EXPECT_EQ(flags & O_APPEND, O_APPEND);
    EXPECT_EQ(flags & O_SYNC, O_SYNC);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);

    // Time on the processor, in nanoseconds.
    const auto on_cpu = [&] { return std::stoll(Text(proc + "/schedstat")); };
    // A half-second pause after the programs started, before measuring.
    std::this_thread::sleep_for(500ms);
    const long long before = on_cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    const long long used = on_cpu() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Nanoseconds over the elapsed seconds, as a share of one core: under 0.5% of 4 s means under
    // 20 ms.
    const double percent = 100.0 * static_cast<double>(used) / 1e9 / seconds;
    std::printf("idle CPU: %.1f ms on the processor in %.1f s = %.3f%% of one core\n", static_cast<double>(used) / 1e6,
                seconds, percent);
    EXPECT_LT(percent, 0.5);
}

}  // namespace
