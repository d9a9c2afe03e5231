// Supervision rules on a table driven through fake process services and a
// fake clock: argument splitting, restarts, kills for silence and errors,
// the PPP restart, the error-count reset, senders, and watchdog slicing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ctrl.hpp"
#include "ctrl_test_support.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qx_ctrl;
using ctrl_test::fakes;
using ctrl_test::Slurp;

// Calls the supervisor's functions directly on a ProgTable held by the Supervision fixture. The
// fixture's CtrlState comes from ctrl_test::FakeState, so every fork, kill, waitpid, shell
// command, sleep and clock reading is recorded in the shared fakes() and none reaches the system.
// A test sets entry fields and scripted results, moves fakes().now forward, and runs passes of
// ctrlProgs or feeds messages to HandleLogMessage. It then checks the recorded calls, the entry's
// fields and the lines of the log file. Split turns SplitExeArgv's result into strings so argument
// cases compare as vectors.
std::vector<std::string> Split(const char* line) {
    SplitArgs split;
    SplitExeArgv(line, split);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < split.count; ++i) args.emplace_back(split.args[i].data());
    return args;
}

// Every blank outside quotes ends an argument, so two blanks leave an empty one between them and a
// trailing blank leaves a last empty one; an empty line still yields one empty argument, quotes
// stay in the argument, and an unclosed quote keeps its blanks up to the end.
TEST(ExeArgv, SplitsAtBlanksOutsideQuotesKeepingTheQuotes) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } const cases[] = {
        {R"(-c "/home/x y" -v)", {"-c", R"("/home/x y")", "-v"}},
        {"-a  -b", {"-a", "", "-b"}},
        {"", {""}},
        {R"("x y")", {R"("x y")"}},
        {"a ", {"a", ""}},
        {R"(pre"mid dle"post x)", {R"(pre"mid dle"post)", "x"}},
        {R"("open  to the end)", {R"("open  to the end)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << c.line;
}

TEST(ExeArgv, ArgumentsAndTheirNumberAreBounded) {
    const std::string long_arg(150, 'L');
    // A 150-character argument is cut to kArgMax characters, and the argument after it is still
    // found.
    EXPECT_EQ(Split((long_arg + " b").c_str()), (std::vector<std::string>{std::string(kArgMax, 'L'), "b"}));

    std::string many;
    // Sixty numbers plus the empty argument after the trailing blank; only the first kArgCountMax
    // are kept, so with "47" last the limit is 48 and the rest are dropped.
    for (int i = 0; i < 60; ++i) many += std::to_string(i) + " ";
    const std::vector<std::string> args = Split(many.c_str());
    ASSERT_EQ(args.size(), kArgCountMax);
    EXPECT_EQ(args.front(), "0");
    EXPECT_EQ(args.back(), "47");
}

class Supervision : public ::testing::Test {
protected:
    qx_test::Sandbox sandbox;
    // Declared after sandbox because members are initialised in declaration order and FakeState
    // needs sandbox.root(); building it also clears the fakes left by the previous test.
    CtrlState state = ctrl_test::FakeState(sandbox.root());
    ProgTable table;

    // Fills the first free slot with an active entry numbered 1 that runs /bin/<name>, and throws
    // when every slot is taken. The reference stays valid until the table is reassigned, which is
    // why case loops call Add again after resetting it.
    ProgEntry& Add(const char* name) {
        for (auto& slot : table) {
            if (slot) continue;
            slot = std::make_unique<ProgEntry>();
            slot->Nr = 1;
            slot->Aktiv = 1;
            std::snprintf(slot->ShortName, sizeof slot->ShortName, "%s", name);
            std::snprintf(slot->ExeName, sizeof slot->ExeName, "/bin/%s", name);
            return *slot;
        }
        throw std::runtime_error("table full");
    }
    std::string Log() const { return Slurp(state.szLogFileName); }
    void TearDown() override { closeLog(state); }

    // Builds a message as a program would send it: zeroed so padding and unused text bytes are
    // defined, with a positive mtype as SysV queues require, and stamped with the fake clock.
    QX_LogMsg Message(int32_t pid, int32_t ppid, int severity, int32_t code, const char* text) {
        QX_LogMsg m;
        std::memset(&m, 0, sizeof m);
        m.mtype = 1;
        m.pid = pid;
        m.ppid = ppid;
        m.severity = severity;
        m.code = code;
        m.time = fakes().now;
        std::snprintf(m.text, sizeof m.text, "%s", text);
        return m;
    }

    // No signal and no poll may ever address pid 0 or a process group; the
    // only negative id allowed is the sweep for any ended child.
    void ExpectNoGroupAddressed() const {
        for (const auto& [pid, sig] : fakes().kills) EXPECT_GT(pid, 0) << "signal " << sig;
        for (const auto& [pid, options] : fakes().waits) {
            EXPECT_TRUE(pid > 0 || (pid == -1 && options == WNOHANG)) << "waitpid(" << pid << ", " << options << ")";
        }
    }
};

TEST_F(Supervision, AFailedForkIsRetriedNextPassAndNeverSignalsProcessGroups) {
    ProgEntry& e = Add("link");
    e.ChkAlive = 1;
    e.AliveTime = 5;
    e.AnzErrRestart = 1;
    e.ErrCount = 3;
    e.ErrBits = 1;
    // -1 makes FakeFork fail with EAGAIN, which appears in the log as error 11.
    fakes().next_fork = -1;
    EXPECT_EQ(startProg(state, e), -1);
    EXPECT_EQ(e.Pid, 0);
    fakes().now += 100;  // long silent, and errors over the limit
    // ErrCount 3 is over AnzErrRestart 1 and the silence is over AliveTime 5, yet with Pid 0 the
    // pass kills nothing and runs no shell command; it only tries the start again, the second
    // fork.
    ctrlProgs(state, table);
    EXPECT_EQ(e.Pid, 0);
    EXPECT_TRUE(fakes().kills.empty());
    EXPECT_TRUE(fakes().shell.empty());
    EXPECT_EQ(fakes().forks, 2);

    fakes().next_fork = 4242;
    ctrlProgs(state, table);
    EXPECT_EQ(e.Pid, 4242);
    EXPECT_EQ(e.AliveStamp, fakes().now);
    ExpectNoGroupAddressed();
    const std::string log = Log();
    EXPECT_NE(log.find(" ERR, 0: fork(): error = 11 (Resource temporarily unavailable)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO, 0: Program restarten: pid=0 Name=/bin/link(link)\n"), std::string::npos) << log;
}

TEST_F(Supervision, EndedProgramsAreLoggedAndStartedAgainStoppedOnesKilled) {
    struct Case {
        int status;
        const char* line;
        bool restarted;
    } const cases[] = {
        {3 << 8, "Program exited: pid=500, Status=3, Name=/bin/p(p)\n", true},
        {254 << 8, "Program exited: pid=500, Status=254, Name=/bin/p(p)\n", true},
        {SIGSEGV | 0x80, "Program signaled: pid=500, Signal=11, Core=128, Name=/bin/p(p)\n", true},
        {SIGKILL, "Program signaled: pid=500, Signal=9, Core=0, Name=/bin/p(p)\n", true},
        {(SIGSTOP << 8) | 0x7f, "Program stopped: pid=500, Stop=19, Name=/bin/p(p)\n", false},
    };
    // Statuses use the Linux wait encoding: an exit code shifted left by 8, a terminating signal
    // in the low seven bits with 0x80 for a core dump (logged as Core=128), and 0x7f below the
    // stop signal for a stopped child.
    for (const Case& c : cases) {
        // Each case gets fresh fakes and its own log directory, so the log read back holds only
        // that case's lines.
        state = ctrl_test::FakeState(sandbox.root() / std::to_string(c.status));
        fs::create_directories(sandbox.root() / std::to_string(c.status));
        table = ProgTable{};
        ProgEntry& e = Add("p");
        e.Sleep = 2;
        e.Pid = 500;
        fakes().ended.emplace_back(500, c.status);
        ctrlProgs(state, table);
        const std::string log = Log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.restarted) {
            EXPECT_NE(log.find("Program restarten: pid=500 Name=/bin/p(p)\n"), std::string::npos) << log;
            EXPECT_EQ(e.Pid, 1000);
            EXPECT_TRUE(fakes().kills.empty());
            // The restart's pause: two seconds in quarter periods.
            EXPECT_EQ(fakes().sleeps.size(), 8u);
        } else {
            // A stopped program keeps its pid; it gets SIGKILL and no new fork in this pass.
            EXPECT_EQ(e.Pid, 500);
            EXPECT_EQ(fakes().kills, (std::vector<std::pair<pid_t, int>>{{500, SIGKILL}}));
            EXPECT_EQ(fakes().forks, 0);
        }
        ExpectNoGroupAddressed();
        closeLog(state);
    }
}

TEST_F(Supervision, SilenceLongerThanAliveTimeKillsWithReasonOne) {
    ProgEntry& e = Add("calc");
    e.ChkAlive = 1;
    e.AliveTime = 60;
    e.Pid = 77;
    e.AliveStamp = fakes().now;
    // Silence equal to AliveTime is tolerated; the kill needs more than 60 seconds.
    fakes().now += 60;
    ctrlProgs(state, table);
    EXPECT_TRUE(fakes().kills.empty());
    fakes().now += 1;
    ctrlProgs(state, table);
    EXPECT_EQ(fakes().kills, (std::vector<std::pair<pid_t, int>>{{77, SIGKILL}}));
    EXPECT_EQ(e.KillCount, 1);
    EXPECT_EQ(e.AliveStamp, fakes().now);
    EXPECT_EQ(e.Pid, 77);  // the next pass sees the end and restarts
    EXPECT_NE(Log().find("Programm killen: pid=77 Name=/bin/calc(calc), difftime=   61.000, nKill=1\n"),
              std::string::npos)
        << Log();
}

TEST_F(Supervision, TheThirdErrorKillsWithReasonTwoAndAnOddCodeRestartsPpp) {
    struct Case {
        std::vector<int32_t> codes;
        bool ppp;
    } const cases[] = {{{2, 1, 4}, true}, {{2, 4, 8}, false}};
    for (const Case& c : cases) {
        state = ctrl_test::FakeState(sandbox.root());
        // Both cases share one directory, so the first case's log is removed before the second
        // runs.
        fs::remove(state.szLogFileName);
        table = ProgTable{};
        ProgEntry& e = Add("mbus");
        e.AnzErrRestart = 3;
        e.Pid = 88;
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            ctrlProgs(state, table);
            EXPECT_TRUE(fakes().kills.empty()) << "after " << i << " errors";
            HandleLogMessage(state, table, Message(88, 1, PMS_ERROR, c.codes[i], "Fehler\n"));
        }
        EXPECT_EQ(e.ErrCount, 3);
        ctrlProgs(state, table);
        EXPECT_EQ(fakes().kills, (std::vector<std::pair<pid_t, int>>{{88, SIGKILL}}));
        // Only the case whose codes include the odd 1 runs killall through the shell.
        EXPECT_EQ(fakes().shell, c.ppp ? std::vector<std::string>{"killall -9 pppd"} : std::vector<std::string>{});
        EXPECT_EQ(e.ErrCount, 0);
        EXPECT_EQ(e.ErrBits, 0);
        const std::string log = Log();
        EXPECT_EQ(log.find("INFO, 0: Restarte PPP\n") != std::string::npos, c.ppp) << log;
        // difftime is 0 because the fake clock never moved; an error kill logs nKill=2, where a
        // silence kill logs nKill=1.
        EXPECT_NE(log.find("Programm killen: pid=88 Name=/bin/mbus(mbus), difftime=    0.000, nKill=2\n"),
                  std::string::npos)
            << log;
        closeLog(state);
    }
}

TEST_F(Supervision, BothReasonsCountTwoKillsAndEnoughKillsRequestAReboot) {
    ProgEntry& e = Add("gpio");
    e.ChkAlive = 1;
    e.AliveTime = 1;
    e.AnzErrRestart = 1;
    e.AnzErrReboot = 3;
    e.Pid = 90;
    e.ErrCount = 1;
    fakes().now += 10;
    // Ten seconds over AliveTime 1 and one error against AnzErrRestart 1 means both reasons hold,
    // and this one pass adds two to KillCount.
    ctrlProgs(state, table);
    EXPECT_EQ(e.KillCount, 2);
    EXPECT_EQ(state.RebootRequest, 0);
    EXPECT_NE(Log().find("nKill=2\n"), std::string::npos);
    fakes().now += 10;
    // The kill reset the stamp and cleared the errors, so this pass finds only the new silence:
    // KillCount reaches AnzErrReboot 3 and a reboot is requested.
    ctrlProgs(state, table);
    EXPECT_EQ(e.KillCount, 3);
    EXPECT_EQ(state.RebootRequest, 1);
}

TEST_F(Supervision, AnOkMessageMoreThanHalfAnHourAfterTheLastErrorClearsTheCount) {
    struct Case {
        time_t later;
        int count;
    } const cases[] = {{29 * 60, 1}, {30 * 60, 1}, {30 * 60 + 1, 0}, {31 * 60, 0}};
    // The table is rebuilt per case but the fakes are not, so the clock keeps running and each
    // case measures from its own error.
    for (const Case& c : cases) {
        table = ProgTable{};
        ProgEntry& e = Add("arc");
        e.Pid = 66;
        HandleLogMessage(state, table, Message(66, 1, PMS_ERROR, 6, "x\n"));
        EXPECT_EQ(e.ErrBits, 6);
        fakes().now += c.later;
        HandleLogMessage(state, table, Message(66, 1, PMS_INFO, 0, "info is no OK\n"));
        EXPECT_EQ(e.ErrCount, 1);
        // An INFO message leaves the count alone however late it comes. After exactly 30 minutes
        // the OK message keeps the count; only a gap over 1800 seconds clears count and bits
        // together.
        HandleLogMessage(state, table, Message(66, 1, PMS_OK, 0, "ok\n"));
        EXPECT_EQ(e.ErrCount, c.count) << c.later;
        EXPECT_EQ(e.ErrBits, c.count == 0 ? 0 : 6);
    }
}

TEST_F(Supervision, SendersAreFoundByPidThenParentAndOthersLoggedAsOwnLines) {
    ProgEntry& a = Add("a");
    ProgEntry& b = Add("b");
    Add("never_started");  // Pid 0
    a.Pid = 10;
    b.Pid = 20;
    // A match on the sender's own pid wins over a match on its parent: (10, 20) gives a's index
    // even though 20 is b's pid.
    EXPECT_EQ(pid2ProgNr(table, 10, 20), 0);
    EXPECT_EQ(pid2ProgNr(table, 20, 10), 1);
    EXPECT_EQ(pid2ProgNr(table, 21, 20), 1);  // a grandchild of the system counts for its program
    // -1 when neither id belongs to a program; the third entry's Pid 0 is not matched by the
    // parent 0 below either.
    EXPECT_EQ(pid2ProgNr(table, 30, 31), -1);
    EXPECT_EQ(pid2ProgNr(table, 30, 0), -1);  // parent outside our pid namespace

    ASSERT_EQ(openLog(state), 0);
    b.AliveStamp = 0;
    // A message from b's grandchild, found through its parent 20, also counts as b being alive.
    HandleLogMessage(state, table, Message(21, 20, PMS_WARNING, 0x1A, "vom Enkel\n"));
    EXPECT_EQ(b.AliveStamp, fakes().now);
    const std::string long_text(450, 't');
    // A sender that belongs to no program: its ERROR counts against no entry, and its
    // 450-character text is cut.
    HandleLogMessage(state, table, Message(30, 31, PMS_ERROR, 5, (long_text + "\n").c_str()));
    const std::string log = Log();
    EXPECT_NE(log.find("         b: "), std::string::npos);
    EXPECT_NE(log.find(" WARN,1A: vom Enkel\n"), std::string::npos) << log;
    // The unknown sender's line is logged as INFO code 0 with a Pid= prefix, and at most 399 of
    // its characters remain.
    EXPECT_NE(log.find("INFO, 0: Pid=30: " + std::string(399, 't')), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(400, 't')), std::string::npos);
    EXPECT_EQ(a.ErrCount + b.ErrCount, 0);
}

TEST_F(Supervision, EndsTakenByTheSweepAreHandledByTheNextPassWithoutSignals) {
    ProgEntry& e = Add("p");
    e.Pid = 300;
    e.ChkAlive = 1;
    e.AliveTime = 1;
    e.AliveStamp = fakes().now;
    fakes().strays = {{300, 0}, {999, 0}};  // the program ended after its poll; 999 is no program
    ctrlProgs(state, table);
    // The swept status is kept on the entry, and the pid stays until a later pass handles the end.
    EXPECT_TRUE(e.HasPendingStatus);
    EXPECT_EQ(e.Pid, 300);
    exitCtrl(state, table);  // shutdown must not signal a reaped id
    EXPECT_TRUE(fakes().kills.empty());

    table = ProgTable{};
    ProgEntry& f = Add("p");
    f.Pid = 300;
    fakes().strays = {{300, 7 << 8}};
    // The first pass takes the status through the sweep; the second reports the exit with status 7
    // and forks the restart.
    ctrlProgs(state, table);
    ctrlProgs(state, table);
    EXPECT_NE(Log().find("Program exited: pid=300, Status=7, Name=/bin/p(p)\n"), std::string::npos) << Log();
    EXPECT_EQ(f.Pid, 1000);
    EXPECT_FALSE(f.HasPendingStatus);
    ExpectNoGroupAddressed();
}

TEST_F(Supervision, AProgramThatIsNoLongerOurChildIsStartedAnew) {
    ProgEntry& e = Add("lost");
    e.Pid = 321;
    fakes().poll_errno = ECHILD;  // its end can never be reported
    testing::internal::CaptureStdout();
    ctrlProgs(state, table);
    // The failed poll is printed with errno and its text; after ECHILD the program counts as gone
    // and is started again, with one fork in all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "qx_ctrl: waitpid(): errno=10 (No child processes)\n");
    EXPECT_EQ(e.Pid, 1000);
    EXPECT_NE(Log().find("Program restarten: pid=321 Name=/bin/lost(lost)\n"), std::string::npos) << Log();

    fakes().poll_errno = EINTR;  // any other failure changes nothing
    testing::internal::CaptureStdout();
    ctrlProgs(state, table);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.Pid, 1000);
    EXPECT_EQ(fakes().forks, 1);
}

TEST_F(Supervision, InactiveEntriesAreNeverTouched) {
    ProgEntry& e = Add("off");
    e.Aktiv = 0;
    e.Pid = 55;  // whatever the table holds
    e.ChkAlive = 1;
    EXPECT_EQ(startProg(state, e), 0);
    fakes().now += 1000;
    ctrlProgs(state, table);
    exitCtrl(state, table);
    EXPECT_EQ(fakes().forks, 0);
    EXPECT_TRUE(fakes().kills.empty());
    for (const auto& [pid, options] : fakes().waits) EXPECT_EQ(pid, -1);
}

TEST_F(Supervision, SleepIsSlicedIntoQuarterWatchdogPeriods) {
    struct Case {
        int watchdog_ms;
        uint32_t seconds;
        std::size_t slices;
        timespec each;
    } const cases[] = {
        {1000, 1, 4, {0, 250000000}},  // CycleTime=0 and WatchDogTime=0 read as 1 s and 1000 ms
        {8000, 10, 5, {2, 0}},         // WatchDogTime=8, CycleTime=10
        {3000, 1, 1, {1, 0}},          // shorter than a period: one sleep
        {1000, 0, 1, {0, 0}},         {1000, 3, 12, {0, 250000000}},
    };
    // From the cases: a duration shorter than the watchdog period is slept at once (1 s under 3000
    // ms, or 0 s). Otherwise it is cut into quarter periods, so 10 s under 8000 ms becomes five
    // sleeps of 2 s, and 3 s under 1000 ms becomes twelve of 250 ms.
    for (const Case& c : cases) {
        fakes().sleeps.clear();
        state.WatchDogMs = c.watchdog_ms;
        sleepWatchdog(state, c.seconds);
        ASSERT_EQ(fakes().sleeps.size(), c.slices) << c.watchdog_ms << " " << c.seconds;
        for (const timespec& t : fakes().sleeps) {
            EXPECT_EQ(t.tv_sec, c.each.tv_sec);
            EXPECT_EQ(t.tv_nsec, c.each.tv_nsec);
        }
    }
}

}  // namespace
