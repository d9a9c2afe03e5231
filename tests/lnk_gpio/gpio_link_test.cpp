// The GPIO links' pure pieces: the INI file, the slot block and its check,
// the output set-point, one main-loop pass on a raw-value table of the
// test's own, and analog reads from plain files.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpio_link.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using qx_test::Sandbox;

// RawStart and LifeTime are globals shared by every test; 0 and -1 are the values that
// MissingFileLeavesTheDefaults expects when no file is read.
void ResetGlobals() {
    RawStart = 0;
    LifeTime = -1;
}

// Info may fill its whole field with no NUL, so the read stops at the field size.
std::string Info(const Rohwerte& slot) { return std::string(slot.Info, strnlen(slot.Info, sizeof slot.Info)); }

// The INI functions take the machine-wide semaphore: private IPC namespace.
TEST(GpioConfig, ReadsCommonAndCounterSectionsByTheirBeginning) {
    // Sections match by a case-insensitive name prefix, so "common" and "CounterStart_A" are read
    // but "Other" is not; StartValN sets both count and saved of input N, and keys are matched
    // case-insensitively.
    qx_test::EnterPrivateIpcNamespace();
    Sandbox sandbox;
    // sandbox.path maps the absolute path into the sandbox.
    const std::string file = sandbox.path("/home/kwz/io.ini").string();
    qx_test::WriteFile(file,
                       "[Other]\nRawStart=7\n"
                       "[common]\nRawStart = 100\nLifeTime=30 # seconds\n"
                       "[CounterStart_A]\nStartVal0=5\nStartVal2=4294967295\nstartval4=17\nStartVal9=3\n");
    ResetGlobals();
    IOModul modul(kIoProfile);
    testing::internal::CaptureStdout();
    const int result = ReadKonfi(file.c_str(), modul);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(RawStart, 100);
    EXPECT_EQ(LifeTime, 30);
    // Inputs 1 and 3 have no entry and stay 0, and 4294967295 still fits the unsigned 32-bit
    // counter.
    const uint32_t want[] = {5, 0, 4294967295u, 0, 17};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(modul.inputs[i].count.load(), want[i]) << "input " << i;
        EXPECT_EQ(modul.inputs[i].saved.load(), want[i]) << "input " << i;
    }
    EXPECT_EQ(printed,
              "<<common>>\n\t[[RawStart=100]]\n\t[[LifeTime=30]]\n"
              "<<CounterStart_A>>\n\t[[StartVal0=5]]\n\t[[StartVal2=4294967295]]\n\t[[startval4=17]]\n"
              "\t[[StartVal9=3]]\n");
    // The last list read: the counter section's four entries.
    EXPECT_EQ(result, int(std::strlen("StartVal0=5StartVal2=4294967295startval4=17StartVal9=3") + 4));
}

TEST(GpioConfig, MissingFileLeavesTheDefaults) {
    qx_test::EnterPrivateIpcNamespace();
    Sandbox sandbox;
    ResetGlobals();
    IOModul modul(kInProfile);
    testing::internal::CaptureStdout();
    // A missing file returns 0, prints nothing and leaves the globals and counters at their
    // defaults.
    EXPECT_EQ(ReadKonfi(sandbox.path("/home/kwz/none.ini").c_str(), modul), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(RawStart, 0);
    EXPECT_EQ(LifeTime, -1);
    EXPECT_EQ(modul.inputs[0].count.load(), 0u);
}

// Only an argument that doesn't begin with '-' and is longer than one character names the file;
// the last such argument wins, so "y" and "x" are skipped.
TEST(GpioConfig, IniFileFromTheArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } const cases[] = {
        {{}, "./qx_iot2000_io.ini"},
        {{"-d", "./meters.ini"}, "./meters.ini"},
        {{"x"}, "./qx_iot2000_io.ini"},
        {{"a.ini", "-b.ini", "c.ini", "y"}, "c.ini"},
        {{"-/etc/io.ini"}, "./qx_iot2000_io.ini"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"qx_iot2000_io"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        EXPECT_EQ(IniFileFromArguments(kIoProfile, int(argv.size()), argv.data()), c.file) << args.size();
    }
}

// The block must begin at slot 1 or later and end below n_roh, so 4080 + 16 ends at 4095 for 4096;
// with n_roh 100000 the block still has to end at slot 4096 at the latest, and INT_MAX or INT_MIN
// must not slip through by overflow.
TEST(GpioBlock, MustLieWithinTheRawValues) {
    struct Case {
        int32_t first, size, n_roh;
        bool fits;
    } const cases[] = {
        {1, 16, 4096, true},        {100, 20, 4096, true},    {4080, 16, 4096, true},    {4081, 16, 4096, false},
        {4077, 20, 4096, false},    {0, 16, 4096, false},     {-5, 16, 4096, false},     {INT_MAX, 16, 4096, false},
        {INT_MIN, 20, 4096, false}, {4081, 16, 100000, true}, {4082, 16, 100000, false}, {1, 16, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BlockFits(c.first, c.size, c.n_roh), c.fits) << c.first << " + " << c.size << " of " << c.n_roh;
}

TEST(GpioBlock, RefusedBlockIsReported) {
    VelmoSystem sys{};
    sys.n_roh = 4096;
    IOModul modul(kInProfile);
    RawStart = 4080;
    testing::internal::CaptureStdout();
    // The input profile's block has 20 slots, so start 4080 would reach 4099; the error names the
    // range 1..n_roh-1 and clears block_ok, while start 4076 ends exactly at 4095.
    EXPECT_FALSE(CheckBlock(modul, &sys));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ERR: RawStart=4080: Rohwerte 4080..4099 liegen nicht in 1..4095"), std::string::npos)
        << printed;
    EXPECT_FALSE(modul.block_ok);
    RawStart = 4076;
    EXPECT_TRUE(CheckBlock(modul, &sys));
}

TEST(GpioOutputs, SetPointOfASlotValue) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int level;
    } const cases[] = {{GetNan(), 0}, {std::nan(""), 0}, {1.7, 1},         {0.99, 0},      {0, 0},
                       {-1.5, -1},    {42, 42},          {1e300, INT_MAX}, {inf, INT_MAX}, {-inf, INT_MIN}};
    // NaN of either kind gives 0, other values are cut toward zero (1.7 gives 1, −1.5 gives −1),
    // and values beyond int, infinities included, saturate to INT_MAX or INT_MIN.
    for (const Case& c : cases) EXPECT_EQ(SetPoint(c.value), c.level) << c.value;
}

// One pass of qx_iot2000_in on a table of the test's own: its inputs need no
// sysfs (no file is open), so the slots show exactly what the pass wrote.
class GpioPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys_.n_roh = 4096;
        // Every slot starts with Ist −7, so a slot the pass never writes can be told apart from
        // one written with 0.
        roh_.assign(QX_ROH_RECORDS, Rohwerte{});
        for (Rohwerte& slot : roh_) slot.Ist = -7;
        ResetGlobals();
    }
    VelmoSystem sys_{};
    std::vector<Rohwerte> roh_;
};

TEST_F(GpioPassTest, InputBlockAtRawStartWithTextsAndStamps) {
    IOModul modul(kInProfile);
    RawStart = 100;
    LifeTime = 30;
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    // Input k gets state k % 2 and count 10·k; its DI slot is RawStart+k and its counter slot is
    // RawStart+10+k.
    for (size_t i = 0; i < 10; ++i) {
        modul.inputs[i].state = int32_t(i % 2);
        modul.inputs[i].count = uint32_t(10 * i);
    }
    // Slot 113 is input 3's counter slot, and its old text must be replaced.
    std::strcpy(roh_[113].Info, "stale text");
    WriteSlotTexts(modul, roh_.data());
    LinkPass(modul, roh_.data(), 1000);

    for (int k = 0; k < 10; ++k) {
        const Rohwerte& di = roh_[100 + k];
        EXPECT_EQ(Info(di), "DI" + std::to_string(k));
        EXPECT_EQ(di.Ist, k % 2);
        EXPECT_EQ(di.Status, 0u);
        EXPECT_EQ(di.WriteTime, 1000u);
        // ValidUntil is the pass time plus LifeTime: 1000 + 30 = 1030.
        EXPECT_EQ(di.ValidUntil, 1030u);
        const Rohwerte& cnt = roh_[110 + k];
        // Inputs 3 and 4 get a "!!NOIRQ" text, but their counter value and time stay unwritten.
        if (k == 3 || k == 4) {
            EXPECT_EQ(Info(cnt), "!!NOIRQ" + std::to_string(k));
            EXPECT_EQ(cnt.Ist, -7) << "a slot of an input without edges is not written";
            EXPECT_EQ(cnt.WriteTime, 0u);
        } else {
            EXPECT_EQ(Info(cnt), "CNT" + std::to_string(k));
            EXPECT_EQ(cnt.Ist, 10 * k);
            EXPECT_EQ(cnt.ValidUntil, 1030u);
        }
    }
    // Slots 99 and 120 lie just outside the block and must stay untouched.
    EXPECT_EQ(roh_[99].WriteTime, 0u);
    EXPECT_EQ(roh_[120].WriteTime, 0u);
    EXPECT_EQ(Info(roh_[120]), "");
}

TEST_F(GpioPassTest, WithoutLifeTimeValuesNeverGoStale) {
    // A LifeTime of −1 or 0 stamps the slots QX_VALID_FOREVER; with RawStart 1, slots 1 and 10 are
    // DI0 and DI9.
    for (const int32_t life : {-1, 0}) {
        IOModul modul(kInProfile);
        RawStart = 1;
        LifeTime = life;
        ASSERT_TRUE(CheckBlock(modul, &sys_));
        LinkPass(modul, roh_.data(), 5000);
        EXPECT_EQ(roh_[1].ValidUntil, QX_VALID_FOREVER) << life;
        EXPECT_EQ(roh_[10].ValidUntil, QX_VALID_FOREVER) << life;
    }
}

TEST_F(GpioPassTest, RefusedBlockWritesNoSlot) {
    const std::vector<Rohwerte> before = roh_;
    // These starts are refused for zero, a negative value, an end past 4095 (4077 + 20) and
    // overflow, and after a refused check neither WriteSlotTexts nor LinkPass may change a single
    // byte.
    for (const int32_t start : {0, -3, 4077, INT_MAX}) {
        IOModul modul(kInProfile);
        RawStart = start;
        // The error text is captured only to keep it out of the test log.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(CheckBlock(modul, &sys_));
        testing::internal::GetCapturedStdout();
        WriteSlotTexts(modul, roh_.data());
        LinkPass(modul, roh_.data(), 1000);
        EXPECT_EQ(std::memcmp(roh_.data(), before.data(), before.size() * sizeof(Rohwerte)), 0) << "RawStart " << start;
    }
}

// Analog values from plain files: short, long, empty and garbage texts.
TEST(GpioAnalog, ReadsAtMostNineCharactersOfANumber) {
    // iio_get(2, …) reads in_voltage2_raw under the sandboxed sysfs path.
    Sandbox sandbox;
    const auto file = sandbox.path("/sys/bus/iio/devices/iio:device0/in_voltage2_raw");
    std::filesystem::create_directories(file.parent_path());
    struct Case {
        const char* text;
        int result;
        int32_t value;
    } const cases[] = {
        {"1234\n", 0, 1234},  {"7", 0, 7},       {"  -5\n", 0, -5},  {"0\n", 0, 0},  {"123456789012345", 0, 123456789},
        {"", -1, 99},         {"abc\n", -1, 99}, {"12ab\n", -1, 99}, {"\n", -1, 99}, {"-\n", -1, 99},
        {"4095 \n", 0, 4095},
    };
    for (const Case& c : cases) {
        qx_test::WriteFile(file, c.text);
        int32_t value = 99;
        EXPECT_EQ(iio_get(2, &value), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    // Once the file is removed, the read fails the same way and leaves the value untouched.
    std::filesystem::remove(file);
    int32_t value = 99;
    EXPECT_EQ(iio_get(2, &value), -1);
    EXPECT_EQ(value, 99);
}

}  // namespace
