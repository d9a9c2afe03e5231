// Both GPIO links against the real data server in a sandbox, on the fake
// sysfs: the lines they set up, the slot blocks with their texts, input
// states, analog values, outputs following their slots, edges counted and
// kept in the INI file named on the command line across a restart, and a
// refused block.
#include <gtest/gtest.h>
#include <sys/msg.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datasrv_sandbox.hpp"
#include "fake_sysfs.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using qx_test::Process;
using qx_test::WaitUntil;

std::string Info(const Rohwerte& slot) { return std::string(slot.Info, strnlen(slot.Info, sizeof slot.Info)); }

class GpioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        try {
            fake_ = std::make_unique<fake_sysfs::FakeSysfs>(sandbox_.root());
        } catch (const fake_sysfs::Refused& refused) {
            GTEST_SKIP() << "the fake sysfs needs root and /dev/fuse: " << refused.what();
        }
        datasrv_test::WriteConfiguration(sandbox_);
        server_ = std::make_unique<Process>(QX_PROGRAM_QX_DATASRV);
        ASSERT_TRUE(server_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << server_->Stdout() << server_->Stderr();
        ASSERT_EQ(QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_), 1);
    }
    void TearDown() override {
        link_.reset();
        server_.reset();
        fake_.reset();  // unmounted before the sandbox goes
    }

    std::string Ini(const std::string& content) {
        const std::string file = (sandbox_.root() / "links" / "gpio_link.ini").string();
        qx_test::WriteFile(file, content);
        return file;
    }
    // The raw values as they stand before a link starts.
    std::vector<Rohwerte> Snapshot() const { return std::vector<Rohwerte>(roh_, roh_ + QX_ROH_RECORDS); }
    void Start(const char* program, const std::string& ini) {
        before_ = Snapshot();
        link_ = std::make_unique<Process>(program, std::vector<std::string>{"-x", ini});
    }
    bool Untouched(int index) const { return roh_[index].WriteTime == before_[index].WriteTime; }
    // Waits until slot index has been written by the link.
    bool Written(int index, std::chrono::milliseconds timeout = 10s) {
        return WaitUntil([&] { return !Untouched(index); }, timeout);
    }
    bool SlotIs(int index, double value, std::chrono::milliseconds timeout = 5s) {
        return WaitUntil([&] { return roh_[index].Ist == value; }, timeout);
    }
    std::string Saved(const std::string& ini, const char* key) {
        char value[32] = {};
        GetPrivateProfileString("CounterStart", key, "", value, sizeof value, ini.c_str());
        return value;
    }
    std::string Output() { return link_ ? link_->Stdout() + link_->Stderr() : ""; }

    qx_test::Sandbox sandbox_;
    std::unique_ptr<fake_sysfs::FakeSysfs> fake_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> link_;
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
    std::vector<Rohwerte> before_;
};

TEST_F(GpioSystemTest, IoLinkBlockOutputsAnalogAndCountsAcrossARestart) {
    const std::string ini = Ini("[COMMON]\nRawStart=100\nLifeTime=30\n[CounterStart]\nStartVal2=10\n");
    fake_->SetInput(458, 1);  // DI0 high
    for (const auto& [channel, value] : {std::pair{0, 1234}, {2, 2345}, {1, 100}, {3, 200}})
        fake_->SetAnalog(channel, value);
    roh_[100].Ist = GetNan();
    roh_[101].Ist = 1.7;
    Start(QX_PROGRAM_QX_IOT2000_IO, ini);
    ASSERT_TRUE(Written(115)) << Output();
    EXPECT_NE(Output().find("RawStart=100\n"), std::string::npos) << Output();

    // Lines: outputs and their enables, inputs with companions, the spare line.
    for (int out : {360, 355, 488, 487, 492, 491, 490, 489, 484, 8})
        EXPECT_EQ(fake_->Gpio(out).direction, "out") << out;
    EXPECT_EQ(fake_->Gpio(488).level, 1);
    EXPECT_EQ(fake_->Gpio(487).level, 1);
    for (int companion : {492, 491, 490, 489, 484, 8}) EXPECT_EQ(fake_->Gpio(companion).level, 0) << companion;
    for (int in : {458, 457, 459, 363, 345}) {
        EXPECT_EQ(fake_->Gpio(in).direction, "in") << in;
        EXPECT_EQ(fake_->Gpio(in).edge, "both") << in;
    }

    const char* texts[] = {"DO0",  "DO1",  "DI0",  "DI1",  "DI2", "DI3", "DI4", "CNT0",
                           "CNT1", "CNT2", "CNT3", "CNT4", "U0",  "U1",  "I0",  "I1"};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(Info(roh_[100 + k]), texts[k]) << "slot +" << k;
        EXPECT_EQ(roh_[100 + k].Status, 0u);
        EXPECT_EQ(roh_[100 + k].ValidUntil, roh_[100 + k].WriteTime + 30) << "slot +" << k;
    }
    EXPECT_TRUE(Untouched(99));
    EXPECT_TRUE(Untouched(116));
    EXPECT_EQ(roh_[102].Ist, 1);
    EXPECT_EQ(roh_[103].Ist, 0);
    EXPECT_EQ(roh_[109].Ist, 10);
    const double analog[] = {1234, 2345, 100, 200};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(roh_[112 + k].Ist, analog[k]) << "slot +" << 12 + k;

    // Outputs follow their slots: missing value drives 0, 1.7 drives 1.
    EXPECT_TRUE(WaitUntil([&] { return fake_->Gpio(355).level == 1; }, 2s));
    EXPECT_EQ(fake_->Gpio(360).level, 0);
    roh_[100].Ist = 1;
    roh_[101].Ist = 0;
    EXPECT_TRUE(WaitUntil([&] { return fake_->Gpio(360).level == 1 && fake_->Gpio(355).level == 0; }, 2s));

    // Analog values follow; a garbage read keeps the last value.
    fake_->SetAnalog(0, 4000);
    fake_->SetAnalogText(3, "garbage");
    EXPECT_TRUE(SlotIs(112, 4000));
    EXPECT_EQ(roh_[115].Ist, 200);

    // Three rising edges on DI2, on the slot and in the INI file.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake_->PulseRead(459, 2s)) << i;
    EXPECT_TRUE(SlotIs(109, 13));
    EXPECT_TRUE(WaitUntil([&] { return Saved(ini, "StartVal2") == "13"; }, 3s)) << Saved(ini, "StartVal2");
    EXPECT_EQ(Saved(ini, "StartVal0"), "");

    // A restarted link counts on from the saved count.
    link_->Kill();
    roh_[109].Ist = 0;
    Start(QX_PROGRAM_QX_IOT2000_IO, ini);
    ASSERT_TRUE(SlotIs(109, 13, 10s)) << Output();
    ASSERT_TRUE(fake_->PulseRead(459, 2s));
    EXPECT_TRUE(SlotIs(109, 14));
    EXPECT_TRUE(WaitUntil([&] { return Saved(ini, "StartVal2") == "14"; }, 3s));
}

TEST_F(GpioSystemTest, InLinkPollsInputsWithoutEdgesAndCountsTheOthers) {
    const std::string ini = Ini("[Common]\nRawStart=200\n");
    fake_->SetInput(38, 1);  // DI3: no edges, read every pass
    Start(QX_PROGRAM_QX_IOT2000_IN, ini);
    ASSERT_TRUE(Written(219)) << Output();

    for (int gpio : {6, 0, 1, 38, 40, 4, 10, 5, 15, 7}) {
        EXPECT_EQ(fake_->Gpio(gpio).direction, "in") << gpio;
        EXPECT_EQ(fake_->Gpio(gpio).edge, gpio == 38 || gpio == 40 ? "none" : "both") << gpio;
    }
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(Info(roh_[200 + k]), "DI" + std::to_string(k));
        EXPECT_EQ(roh_[200 + k].ValidUntil, QX_VALID_FOREVER) << "no LifeTime: never stale";
        const bool counted = k != 3 && k != 4;
        EXPECT_EQ(Info(roh_[210 + k]), (counted ? "CNT" : "!!NOIRQ") + std::to_string(k));
        EXPECT_EQ(!Untouched(210 + k), counted) << "CNT slot " << k;
    }
    EXPECT_EQ(roh_[203].Ist, 1);
    fake_->SetInput(38, 0);
    fake_->SetInput(40, 1);
    EXPECT_TRUE(SlotIs(203, 0));
    EXPECT_TRUE(SlotIs(204, 1));

    // Edges on DI0 and DI9; the missing section is created by the first save.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fake_->PulseRead(6, 2s));
    ASSERT_TRUE(fake_->PulseRead(7, 2s));
    fake_->SetInput(1, 1);  // DI2 stays high
    EXPECT_TRUE(SlotIs(210, 2));
    EXPECT_TRUE(SlotIs(219, 1));
    EXPECT_TRUE(SlotIs(202, 1));
    EXPECT_TRUE(SlotIs(212, 1));
    EXPECT_TRUE(WaitUntil([&] { return Saved(ini, "StartVal0") == "2" && Saved(ini, "StartVal9") == "1"; }, 3s))
        << qx_test::ReadFile(ini);
    EXPECT_NE(qx_test::ReadFile(ini).find("\n[CounterStart]\n"), std::string::npos);
}

// A block that would pass the last raw value, or start at slot 0 (no
// RawStart at all), is refused on the monitor and in the log; the link writes
// no slot and drives no output but still counts.
TEST_F(GpioSystemTest, RefusedBlocks) {
    struct Case {
        const char* program;
        const char* ini;
        const char* monitor;
    } const cases[] = {
        {QX_PROGRAM_QX_IOT2000_IO, "[COMMON]\nRawStart=4090\n", "ERR: RawStart=4090: Rohwerte 4090..4105"},
        {QX_PROGRAM_QX_IOT2000_IN, "[COMMON]\nLifeTime=5\n", "ERR: RawStart=0: Rohwerte 0..19"},
    };
    const std::vector<Rohwerte> before = Snapshot();
    for (const Case& c : cases) {
        const std::string ini = Ini(c.ini);
        Start(c.program, ini);
        ASSERT_TRUE(link_->WaitForStdout(c.monitor, 10s)) << Output();
        ASSERT_TRUE(link_->WaitForStdout("thread DI-watcher startet", 10s)) << Output();
        QX_LogMsg message{};
        const int queue = msgget(QX_KEY_LOG_QUEUE, 0);
        ASSERT_GE(queue, 0);
        ASSERT_GT(msgrcv(queue, &message, QX_LOG_BODY_SIZE, 0, IPC_NOWAIT), 0);
        EXPECT_EQ(message.severity, PMS_ERROR);
        EXPECT_NE(std::strstr(message.text, "liegen nicht in 1..4095"), nullptr) << message.text;
        link_->Kill();
    }
    EXPECT_EQ(std::memcmp(roh_, before.data(), before.size() * sizeof(Rohwerte)), 0) << "a slot was written";
    EXPECT_EQ(fake_->Gpio(360).level, 0);
    // Counting goes on: the count reaches the INI file.
    const std::string ini = Ini("[COMMON]\n");
    Start(QX_PROGRAM_QX_IOT2000_IN, ini);
    ASSERT_TRUE(link_->WaitForStdout("thread DI-watcher startet", 10s)) << Output();
    ASSERT_TRUE(fake_->PulseRead(15, 2s));
    EXPECT_TRUE(WaitUntil([&] { return Saved(ini, "StartVal8") == "1"; }, 3s));
}

}  // namespace
