// The supervisor's INI file (read under the INI lock, so in a private IPC
// namespace) and the turn count that starts the watchdog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ctrl.hpp"
#include "ctrl_test_support.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qx_ctrl;
using ctrl_test::Slurp;

class Konfi : public ::testing::Test {
protected:
    // ReadKonfi takes the INI lock, which lives in IPC, hence the private namespace.
    void SetUp() override { qx_test::EnterPrivateIpcNamespace(); }
    void TearDown() override { closeLog(state); }

    qx_test::Sandbox sandbox;
    // Each test starts from FakeState and an empty table. The INI file lies in the sandbox's bin
    // directory.
    CtrlState state = ctrl_test::FakeState(sandbox.root());
    ProgTable table;
    fs::path ini = sandbox.root() / "bin" / "qx_ctrl.ini";

    // Returns ReadKonfi's count of programs read. What it printed goes to *out when the caller
    // asks for it.
    int Read(const std::string& content, std::string* out = nullptr) {
        qx_test::WriteFile(ini, content);
        testing::internal::CaptureStdout();
        const int n = ReadKonfi(state, ini.c_str(), table);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = printed;
        return n;
    }
};

TEST_F(Konfi, ReadsCommonSettingsAndProgramSectionsInFileOrder) {
    const std::string content =
        "[common]\n"
        "logfilename = " +
        (sandbox.root() / "qx.log").string() +
        "\n"
        "MaxLogFileSize=1000\n"
        "CycleTime=0\n"
        "WatchDogTime=0\n"
        "[Other]\n"
        "Nr=99\n"
        "[PROG=7]\n"
        "nr=3\n"
        "AKTIV=1\n"
        "ShortName=A_NAME_OF_TWENTY_FIVE_CHR\n"
        "ExeName=/opt/qx/bin/qx_calc\n"
        "ExeArgv=-c \"/home/x y\" -v\n"
        "Sleep=2\n"
        "AnzErrRestart=3\n"
        "AnzErrReboot=4\n"
        "ChkAlive=1\n"
        "AliveTime=60\n"
        "[Prog=2]\n"
        "Aktiv=0\n"
        "Sleep=-3\n"
        "ExeArgv=" +
        std::string(600, 'a') + "\n";
    std::string printed;
    // Two programs are read. [Other] is skipped, and section names and keys match whatever their
    // case ([PROG=7], nr, AKTIV).
    EXPECT_EQ(Read(content, &printed), 2);
    EXPECT_EQ(std::string(state.szLogFileName), (sandbox.root() / "qx.log").string());
    EXPECT_EQ(state.nMaxLogFileSize, 1000);
    // CycleTime=0 and WatchDogTime=0 fall back to 1 and 1000 ms.
    EXPECT_EQ(state.CycleTime, 1);
    EXPECT_EQ(state.WatchDogMs, 1000);

    // Slots fill in file order: PROG=7 goes into slot 0 and Prog=2 into slot 1.
    ASSERT_TRUE(table[0] && table[1]);
    EXPECT_FALSE(table[2]);
    const ProgEntry& a = *table[0];
    EXPECT_EQ(a.ProgNr, 7);
    EXPECT_EQ(a.Nr, 3);
    EXPECT_EQ(a.Aktiv, 1);
    // The 25-character name is cut to its first 20 characters.
    EXPECT_STREQ(a.ShortName, "A_NAME_OF_TWENTY_FIV");
    EXPECT_STREQ(a.ExeName, "/opt/qx/bin/qx_calc");
    // Quotes and blanks in ExeArgv are kept as written.
    EXPECT_STREQ(a.ExeArgv, "-c \"/home/x y\" -v");
    EXPECT_EQ(a.Sleep, 2u);
    EXPECT_EQ(a.AnzErrRestart, 3);
    EXPECT_EQ(a.AnzErrReboot, 4);
    EXPECT_EQ(a.ChkAlive, 1u);
    EXPECT_EQ(a.AliveTime, 60);
    EXPECT_EQ(a.Pid, 0);

    const ProgEntry& b = *table[1];
    EXPECT_EQ(b.ProgNr, 2);
    // A section without an Nr key gets -1.
    EXPECT_EQ(b.Nr, -1);
    EXPECT_EQ(b.Sleep, 0u);  // a negative pause is no pause, not 136 years
    // The 600 characters are cut to kExeArgvTaken.
    EXPECT_EQ(std::string(b.ExeArgv), std::string(kExeArgvTaken, 'a'));

    for (const char* line :
         {"<<common>>\n", "IniFile ", ", ret ", "\t[[logfilename=/", "<<PROG=7>> 7 \n", "<AA> ret  0, AnzData 1 \n",
          "Struktur vorhanden", "\t[[nr=3]]\n", "<<Prog=2>> 2 \n", "<AA> ret  1, AnzData 2 \n"}) {
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    }
    // Sections other than common and Prog are not traced at all.
    EXPECT_EQ(printed.find("Other"), std::string::npos);
    // The section without "Nr=" stays, and is logged.
    EXPECT_NE(Slurp(sandbox.root() / "qx.log").find("Progr[2] mit Nummer ungueltig: nNr = -1\n"), std::string::npos);
}

TEST_F(Konfi, DefaultsWhenKeysAreMissing) {
    EXPECT_EQ(Read("[Prog=1]\nNr=1\n"), 1);
    EXPECT_EQ(std::string(state.szLogFileName), ctrl_test::FakeState(sandbox.root()).szLogFileName);
    // A default-built state names its log tmp/qx_ctrl0.log under the sandbox root.
    EXPECT_EQ(CtrlState().szLogFileName, (sandbox.root() / "tmp/qx_ctrl0.log").string());
    EXPECT_EQ(state.nMaxLogFileSize, 51200);
    EXPECT_EQ(state.CycleTime, 1);
    EXPECT_EQ(state.WatchDogMs, 1000);
    const ProgEntry& e = *table[0];
    EXPECT_EQ(e.Aktiv, 0);
    EXPECT_EQ(e.ShortName[0], '\0');
    EXPECT_EQ(e.ChkAlive, 0u);
}

TEST_F(Konfi, WatchdogAndCycleSettings) {
    struct Case {
        const char* common;
        int watchdog_ms;
        int cycle;
    } const cases[] = {
        {"WatchDogTime=8\nCycleTime=10\n", 8000, 10},
        {"WatchDogTime=-2\nCycleTime=-5\n", 1000, 1},
        {"WatchDogTime=99999999\n", 2147483000, 1},
        {"WatchDogTime=x\nCycleTime=abc\n", 1000, 1},
    };
    for (const Case& c : cases) {
        // State and table are reset for each case, so no earlier read leaks into it.
        state = ctrl_test::FakeState(sandbox.root());
        table = ProgTable{};
        Read(std::string("[Common]\n") + c.common + "[Prog=1]\nNr=1\n");
        EXPECT_EQ(state.WatchDogMs, c.watchdog_ms) << c.common;
        EXPECT_EQ(state.CycleTime, c.cycle) << c.common;
    }
}

TEST_F(Konfi, AtMostTwentyProgramsAndInvalidNumbersAreLogged) {
    std::string content;
    for (int i = 1; i <= 23; ++i)
        content += "[Prog=" + std::to_string(i) + "]\nNr=" + std::to_string(i == 5 ? -7 : i) + "\n";
    // Of 23 sections only kProgSlots are kept. Slot 19 holds Prog=20, and 21 to 23 are dropped.
    EXPECT_EQ(Read(content), kProgSlots);
    EXPECT_EQ(table[19]->ProgNr, 20);
    // A negative Nr is kept and logged with the section's 1-based position, Progr[5].
    EXPECT_EQ(table[4]->Nr, -7);
    EXPECT_NE(Slurp(state.szLogFileName).find("INFO, 0: Progr[5] mit Nummer ungueltig: nNr = -7\n"), std::string::npos);
}

TEST_F(Konfi, NoFileGivesNoPrograms) {
    EXPECT_EQ(ReadKonfi(state, (sandbox.root() / "missing.ini").c_str(), table), 0);
    for (const auto& slot : table) EXPECT_FALSE(slot);
}

TEST(IniPath, IsTheProgramPathWithIni) {
    EXPECT_STREQ(IniPathFor("/opt/qx/bin/qx_ctrl").data(), "/opt/qx/bin/qx_ctrl.ini");
    EXPECT_STREQ(IniPathFor("./qx_ctrl").data(), "./qx_ctrl.ini");
    const std::string huge(2000, 'p');
    // An overlong path is cut to kLogNameSize - 1 characters before ".ini" is appended.
    EXPECT_EQ(std::string(IniPathFor(huge.c_str()).data()), std::string(kLogNameSize - 1, 'p') + ".ini");
}

TEST_F(Konfi, TheWatchdogStartsInTurnSixHundredDividedByCycleTime) {
    struct Case {
        int cycle;
        int turns;
        bool started;
    } const cases[] = {{1, 599, false}, {1, 600, true}, {2, 300, true}, {7, 85, true}, {601, 700, false}};
    for (const Case& c : cases) {
        state = ctrl_test::FakeState(sandbox.root());
        // The previous case's log is removed so that its watchdog line cannot count for this one.
        fs::remove(state.szLogFileName);
        state.CycleTime = c.cycle;
        for (int i = 0; i < c.turns; ++i) RunTurn(state, table);
        EXPECT_EQ(state.WatchdogRunning, c.started) << c.cycle << " " << c.turns;
        const std::string log = Slurp(state.szLogFileName);
        const std::string line = "INFO, 0: Starting WATCHDOG: nWatchDogLoop = " + std::to_string(600 / c.cycle);
        EXPECT_EQ(log.find(line) != std::string::npos, c.started) << log;
        closeLog(state);
    }
}

}  // namespace
