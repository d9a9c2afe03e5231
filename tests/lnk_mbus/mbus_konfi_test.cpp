// The M-Bus link's INI file, its command line and the reread on change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mbus_konfi.hpp"
#include "mbus_link.hpp"
#include "mbus_poll.hpp"
#include "sandbox.hpp"

namespace {

// Each test writes its own INI into a sandbox and runs after entering a private IPC namespace, so
// tests share no files with each other or the host.
class Konfi : public ::testing::Test {
protected:
    void SetUp() override { qx_test::EnterPrivateIpcNamespace(); }
    // Writes content to the same sandbox path each time and returns that path as text for
    // ReadKonfi and MBusIniTime.
    std::string Ini(const std::string& content) {
        const auto file = sandbox_.path("/home/kwz/qx_lnk_MBus.ini");
        qx_test::WriteFile(file, content);
        return file.string();
    }
    qx_test::Sandbox sandbox_;
};

TEST_F(Konfi, SectionsAndKeys) {
    // Section and key names match in any case, and spaces around "=" are dropped. Sections that
    // are neither Common nor MBUS=... ("[MBUSX]", "[Other]") make no meter, so only two meters are
    // counted.
    const std::string ini =
        Ini("[common]\n"
            "com = /dev/ttyS1\n"
            "echo=1\n"
            "BAUD=2400\n"
            "debug=2\n"
            "Cycle=15\n"
            "timeout=120\n"
            "[MBUSX]\n"
            "TYP=not a meter\n"
            "[Other]\n"
            "Roh=99\n"
            "[mbus=Cold water]\n"
            "faktor=0.001\n"
            "TYP=Kaltwasser\n"
            "Roh=20\n"
            "PAdr=253\n"
            "SecAdr=12345678\n"
            "ValIdx=-3\n"
            "[MBUS=2]\n"
            "PAdr=5\n"
            "SecAdr=1234567890\n"
            "ValIdx=2\n"
            "Roh=30\n");
    ASSERT_EQ(ReadKonfi(ini.c_str()), 0);
    const MBUSData& k = MBusKonfig;
    EXPECT_STREQ(k.Com, "/dev/ttyS1");
    EXPECT_EQ(k.Echo, 1);
    EXPECT_EQ(k.Baud, 2400);
    EXPECT_EQ(k.Debug, 2);
    EXPECT_EQ(k.Cycle, 15);
    EXPECT_EQ(k.TimeOut, 120);
    ASSERT_EQ(k.AnzDev, 2);
    EXPECT_STREQ(k.Dev[0].Typ, "Kaltwasser");
    EXPECT_EQ(k.Dev[0].Roh, 20);
    EXPECT_EQ(k.Dev[0].PAdr, 253);
    // SecAdr digits are read as hex: "12345678" becomes 0x12345678, not decimal 12345678.
    EXPECT_EQ(k.Dev[0].SecAdr, 0x12345678u);
    EXPECT_EQ(k.Dev[0].ValIdx, -3);
    EXPECT_DOUBLE_EQ(k.Dev[0].Faktor, 0.001);
    EXPECT_EQ(k.Dev[1].PAdr, 5);
    EXPECT_EQ(k.Dev[1].SecAdr, 0x12345678u);  // only the first 8 digits
    EXPECT_EQ(k.Dev[1].ValIdx, 2);
    EXPECT_EQ(k.Dev[1].Roh, 30);
    // A meter section without Faktor or TYP gets a factor of 1.0 and an empty type.
    EXPECT_DOUBLE_EQ(k.Dev[1].Faktor, 1.0);  // default
    EXPECT_STREQ(k.Dev[1].Typ, "");
}

// Twelve meter sections are written, but only ten are kept; Dev[9].Roh being 10 shows that
// sections 11 and 12 are dropped rather than written over earlier ones.
TEST_F(Konfi, AtMostTenMetersAndMissingFileClears) {
    std::string content = "[Common]\nCOM=/dev/x\n";
    for (int i = 1; i <= 12; ++i) content += "[MBUS=" + std::to_string(i) + "]\nRoh=" + std::to_string(i) + "\n";
    const std::string ini = Ini(content);
    ASSERT_EQ(ReadKonfi(ini.c_str()), 0);
    ASSERT_EQ(MBusKonfig.AnzDev, 10);
    EXPECT_EQ(MBusKonfig.Dev[9].Roh, 10);

    // A file that cannot be read returns -1 and also clears what the previous read left, down to
    // an empty Com.
    EXPECT_EQ(ReadKonfi((ini + ".missing").c_str()), -1);
    EXPECT_EQ(MBusKonfig.AnzDev, 0);
    EXPECT_STREQ(MBusKonfig.Com, "");
}

// Over-long texts are cut and stay terminated inside their fields.
TEST_F(Konfi, LongTextsAreCutAndTerminated) {
    // This port name is longer than 40 characters; Com keeps the first 40 and TYP keeps the first
    // 10.
    const std::string long_com = "/dev/serial/by-id/usb-0403_6001_FT0123456789-if00-port0";
    const std::string ini = Ini("[Common]\nCOM=" + long_com + "\n[MBUS=1]\nTYP=Waermezaehler Nord\n");
    ASSERT_EQ(ReadKonfi(ini.c_str()), 0);
    EXPECT_EQ(std::string(MBusKonfig.Com), long_com.substr(0, 40));
    EXPECT_EQ(std::string(MBusKonfig.Dev[0].Typ), "Waermezaeh");
}

struct ArgCase {
    std::vector<const char*> args;
    std::string ini;
    int32_t debug;
};

// Only arguments ending in ".ini" become the INI path, and the last one wins. Only an exact "-d"
// or "-D" sets debug to 1; "-Dx", "-v" and "" change nothing.
TEST(MBusArguments, IniFileAndDebugFromTheCommandLine) {
    const std::vector<ArgCase> cases = {
        {{"-d", "./meters.ini"}, "./meters.ini", 1},
        {{"x"}, "./qx_lnk_MBus.ini", 0},
        {{}, "./qx_lnk_MBus.ini", 0},
        {{"a.ini", "-D", "b.ini"}, "b.ini", 1},
        {{"-Dx", "-v", ""}, "./qx_lnk_MBus.ini", 0},
    };
    for (const ArgCase& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("qx_lnk_MBus")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        const MBusArguments args = MBusParseArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(args.ini, c.ini);
        EXPECT_EQ(args.debug, c.debug);
    }
}

// The effective Debug is the larger of the command-line level and the file's level: file 0 with
// argument 1 gives 1, and later file 2 gives 2.
TEST_F(Konfi, ChangedFileIsReadAgainWithTheLargerDebugLevel) {
    const std::string ini = Ini("[Common]\nDebug=0\n[MBUS=1]\nRoh=1\n");
    MBusArguments args;
    args.ini = ini;
    args.debug = 1;
    MBusLoadConfig(args);
    EXPECT_EQ(Debug, 1);
    long known = MBusIniTime(ini);
    ASSERT_GT(known, 0);
    EXPECT_FALSE(MBusRereadIfChanged(args, &known));

    qx_test::WriteFile(ini, "[Common]\nDebug=2\n[MBUS=1]\nRoh=1\n[MBUS=2]\nRoh=2\n");
    // The time is moved 5 seconds past the known one, so the change is seen even if the rewrite
    // lands in the same second.
    const utimbuf later{known + 5, known + 5};
    ASSERT_EQ(utime(ini.c_str(), &later), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(MBusRereadIfChanged(args, &known));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::StartsWith("Ge\xEF\xBF\xBDndert " + ini + " " + std::to_string(known) + "\n"));
    EXPECT_THAT(out, testing::HasSubstr("qx_lnk_MBus " + ini + " Initialisiert !!!"));
    // known now holds the new time, so the next call finds no change and returns false.
    EXPECT_EQ(known, MBusIniTime(ini));
    EXPECT_EQ(MBusKonfig.AnzDev, 2);
    EXPECT_EQ(Debug, 2);
    EXPECT_FALSE(MBusRereadIfChanged(args, &known));

    // A file that vanished keeps the meters configured so far.
    std::filesystem::remove(ini);
    EXPECT_FALSE(MBusRereadIfChanged(args, &known));
    EXPECT_EQ(MBusKonfig.AnzDev, 2);
    // Debug is global; resetting it keeps later tests from printing.
    Debug = 0;
}

}  // namespace
