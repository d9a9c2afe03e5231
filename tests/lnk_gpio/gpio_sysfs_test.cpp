// The GPIO links' sysfs side on the fake sysfs: the files they write, the
// start-up of both links, outputs and analog values of a pass, and edges
// counted end to end by the epoll watcher while the counter saver and the
// main loop run beside it.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.hpp"
#include "gpio_link.hpp"
#include "qx.h"
#include "process.hpp"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Writes = std::vector<std::string>;

class GpioSysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qx_test::EnterPrivateIpcNamespace();
        sandbox_ = std::make_unique<qx_test::Sandbox>();
        try {
            fake_ = std::make_unique<fake_sysfs::FakeSysfs>(sandbox_->root());
        } catch (const fake_sysfs::Refused& refused) {
            GTEST_SKIP() << "the fake sysfs needs root and /dev/fuse: " << refused.what();
        }
        sys_.n_roh = 4096;
        roh_.assign(QX_ROH_RECORDS, Rohwerte{});
        RawStart = 100;
        LifeTime = -1;
    }
    void TearDown() override {
        if (fake_ == nullptr) return;
        StopWatcher();
        fake_.reset();  // unmounted before the sandbox goes
    }

    // The edge watcher as the link runs it, until StopWatcher.
    void StartWatcher(IOModul& modul) {
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.ptr = nullptr;
        ASSERT_EQ(epoll_ctl(modul.epoll_fd, EPOLL_CTL_ADD, stop_fd_, &stop), 0);
        watcher_ = std::thread([&modul] {
            while (WatchEdges(modul.epoll_fd, 10000, modul.profile.verbose_watcher)) {
            }
        });
    }
    void StopWatcher() {
        if (!watcher_.joinable()) return;
        const uint64_t one = 1;
        ASSERT_EQ(write(stop_fd_, &one, sizeof one), ssize_t(sizeof one));
        watcher_.join();
        close(stop_fd_);
    }

    std::string IniFile(const std::string& content) {
        const std::string file = sandbox_->path("/home/kwz/link.ini").string();
        qx_test::WriteFile(file, content);
        return file;
    }

    std::unique_ptr<qx_test::Sandbox> sandbox_;
    std::unique_ptr<fake_sysfs::FakeSysfs> fake_;
    VelmoSystem sys_{};
    std::vector<Rohwerte> roh_;
    std::thread watcher_;
    int stop_fd_ = -1;
};

TEST_F(GpioSysfsTest, FilesWrittenAndRead) {
    EXPECT_EQ(gpio_export(458, 0), 0);
    EXPECT_EQ(gpio_export(360, 1), 0);
    EXPECT_EQ(gpio_set_edge(458, "both"), 0);
    EXPECT_EQ(gpio_set(360, 1), 0);
    EXPECT_EQ(gpio_set(360, 0), 0);
    // Exporting again is refused by the kernel; the direction is still written.
    EXPECT_EQ(gpio_export(458, 0), 0);
    EXPECT_EQ(fake_->Writes(),
              (Writes{"export 458", "gpio458/direction in", "export 360", "gpio360/direction out", "gpio458/edge both",
                      "gpio360/value 1", "gpio360/value 0", "gpio458/direction in"}));
    EXPECT_EQ(fake_->Gpio(458).edge, "both");

    // Lines that were never exported have no files.
    int value = 7;
    EXPECT_EQ(gpio_set(999, 1), -1);
    EXPECT_EQ(gpio_set_edge(999, "both"), -1);
    EXPECT_EQ(gpio_get(999, &value), -1);
    EXPECT_EQ(value, 7);

    fake_->SetInput(458, 1);
    EXPECT_EQ(gpio_get(458, &value), 0);
    EXPECT_EQ(value, 1);

    DigitalInput input;
    input.gpio = 458;
    EXPECT_GE(gpio_open_event(&input), 0);
    EXPECT_EQ(input.state.load(), 1);
    fake_->SetInput(458, 0);
    EXPECT_EQ(gpio_get(&input), 0);
    fake_->SetInput(458, 1);
    EXPECT_EQ(gpio_get(&input), 1);
    close(input.fd);

    DigitalInput missing;
    missing.gpio = 999;
    missing.state = 1;
    EXPECT_EQ(gpio_open_event(&missing), -1);
    EXPECT_EQ(gpio_get(&missing), 1) << "an input that failed to open keeps its state";
}

// The fake lets the kernel cache the names it looked up; a line unexported
// and exported again must still lose and regain its files at once.
TEST_F(GpioSysfsTest, UnexportedLineLosesItsFilesUntilExportedAgain) {
    ASSERT_EQ(gpio_export(360, 1), 0);
    ASSERT_EQ(gpio_set(360, 1), 0);
    const std::string unexport = sandbox_->path("/sys/class/gpio/unexport").string();
    qx_test::WriteFile(unexport, "360\n");
    EXPECT_EQ(gpio_set(360, 0), -1) << "an unexported line has no value file";
    EXPECT_FALSE(std::filesystem::exists(sandbox_->path("/sys/class/gpio/gpio360")));
    ASSERT_EQ(gpio_export(360, 1), 0);
    EXPECT_EQ(gpio_set(360, 1), 0);
    EXPECT_EQ(fake_->Writes(), (Writes{"export 360", "gpio360/direction out", "gpio360/value 1", "unexport 360",
                                       "export 360", "gpio360/direction out", "gpio360/value 1"}));
}

TEST_F(GpioSysfsTest, NoSysfsNoWrites) {
    qx_test::Sandbox elsewhere;  // QX_ROOT without a sysfs below it
    int value = 0;
    int32_t analog = 5;
    EXPECT_EQ(gpio_export(458, 0), -1);
    EXPECT_EQ(gpio_set(360, 1), -1);
    EXPECT_EQ(gpio_get(458, &value), -1);
    EXPECT_EQ(iio_get(0, &analog), -1);
    EXPECT_EQ(analog, 5);
}

TEST_F(GpioSysfsTest, IoStartUpDrivesEnablesAndCompanionsAndLabelsTheBlock) {
    IOModul modul(kIoProfile);
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    SetUpHardware(modul, roh_.data(), false);

    Writes want = {"export 360", "gpio360/direction out", "export 488", "gpio488/direction out", "gpio488/value 1",
                   "export 355", "gpio355/direction out", "export 487", "gpio487/direction out", "gpio487/value 1"};
    const int inputs[][2] = {{458, 492}, {457, 491}, {459, 490}, {363, 489}, {345, 484}};
    for (const auto& [in, companion] : inputs) {
        const std::string i = std::to_string(in), c = std::to_string(companion);
        for (const std::string& w : {"export " + i, "gpio" + i + "/direction in", "export " + c,
                                     "gpio" + c + "/direction out", "gpio" + c + "/value 0", "gpio" + i + "/edge both"})
            want.push_back(w);
    }
    for (const char* w : {"export 8", "gpio8/direction out", "gpio8/value 0"}) want.push_back(w);
    EXPECT_EQ(fake_->Writes(), want);

    const char* texts[] = {"DO0",  "DO1",  "DI0",  "DI1",  "DI2", "DI3", "DI4", "CNT0",
                           "CNT1", "CNT2", "CNT3", "CNT4", "U0",  "U1",  "I0",  "I1"};
    for (int k = 0; k < 16; ++k) EXPECT_STREQ(roh_[100 + k].Info, texts[k]) << "slot +" << k;
    EXPECT_STREQ(roh_[116].Info, "");
    for (DigitalInput& input : modul.Inputs()) {
        EXPECT_GE(input.fd, 0);
        close(input.fd);
    }
    close(modul.epoll_fd);
}

TEST_F(GpioSysfsTest, InStartUpSetsEdgesOnlyWhereTheInputHasThem) {
    IOModul modul(kInProfile);
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    SetUpHardware(modul, roh_.data(), false);
    Writes want;
    for (int gpio : {6, 0, 1, 38, 40, 4, 10, 5, 15, 7}) {
        want.push_back("export " + std::to_string(gpio));
        want.push_back("gpio" + std::to_string(gpio) + "/direction in");
        if (gpio != 38 && gpio != 40) want.push_back("gpio" + std::to_string(gpio) + "/edge both");
    }
    EXPECT_EQ(fake_->Writes(), want);
    EXPECT_STREQ(roh_[113].Info, "!!NOIRQ3");
    EXPECT_STREQ(roh_[114].Info, "!!NOIRQ4");
    EXPECT_STREQ(roh_[119].Info, "CNT9");
}

// A line the kernel refuses: its value file never opens, the registration
// fails with its monitor line, and the link goes on with the other input.
TEST_F(GpioSysfsTest, UnopenedInputIsReportedAndKeepsItsState) {
    const InputLine lines[] = {{5000, 1, true}, {6, 1, true}};
    const LinkProfile profile = {"test", "./test.ini", 200, 0, false, false, {}, lines, {}, -1};
    IOModul modul(profile);
    modul.inputs[0].state = 1;
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    testing::internal::CaptureStdout();
    SetUpHardware(modul, roh_.data(), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERR: epoll Register DI0\n");
    EXPECT_EQ(modul.inputs[0].fd, -1);
    StartWatcher(modul);
    ASSERT_TRUE(fake_->PulseRead(6, 2s));
    StopWatcher();
    EXPECT_EQ(modul.inputs[1].count.load(), 1u);
    LinkPass(modul, roh_.data(), 9);
    EXPECT_EQ(roh_[100].Ist, 1) << "an input that never opened keeps its state";
    EXPECT_EQ(roh_[103].Ist, 1);
}

TEST_F(GpioSysfsTest, IoPassDrivesOutputsAndWritesAnalogValues) {
    IOModul modul(kIoProfile);
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    for (int gpio : {360, 355}) ASSERT_EQ(gpio_export(gpio, 1), 0);
    roh_[100].Ist = GetNan();
    roh_[101].Ist = 1.7;
    fake_->SetAnalog(0, 1234);
    fake_->SetAnalog(2, 2345);
    fake_->SetAnalog(1, 100);
    fake_->SetAnalogText(3, "x7\n");  // garbage before any good read: 0
    LinkPass(modul, roh_.data(), 500);
    EXPECT_EQ(fake_->Gpio(360).level, 0);
    EXPECT_EQ(fake_->Gpio(355).level, 1);
    const double first[] = {1234, 2345, 100, 0};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(roh_[112 + k].Ist, first[k]) << "slot +" << 12 + k;
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(roh_[100 + k].WriteTime, 500u) << "slot +" << k;
        EXPECT_EQ(roh_[100 + k].ValidUntil, QX_VALID_FOREVER) << "slot +" << k;
    }
    EXPECT_TRUE(std::isnan(roh_[100].Ist)) << "the link only reads the DO slots";

    // A failed read writes the last good value again.
    fake_->SetAnalog(3, 77);
    fake_->SetAnalogBroken(0, true);
    fake_->SetAnalogText(2, "");
    roh_[100].Ist = 3;
    roh_[101].Ist = 0.4;
    LinkPass(modul, roh_.data(), 501);
    EXPECT_EQ(fake_->Gpio(360).level, 1);
    EXPECT_EQ(fake_->Gpio(355).level, 0);
    const double second[] = {1234, 2345, 100, 77};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(roh_[112 + k].Ist, second[k]) << "slot +" << 12 + k;
    const Writes writes = fake_->Writes();
    EXPECT_EQ(Writes(writes.end() - 4, writes.end()),
              (Writes{"gpio360/value 0", "gpio355/value 1", "gpio360/value 3", "gpio355/value 0"}));
}

// The files of a pass stay open from pass to pass, each pass still reads a
// new conversion, and an output unexported and exported again under the link
// is driven again through a new open.
TEST_F(GpioSysfsTest, IoPassKeepsItsFilesOpenAndOpensAStaleOneAnew) {
    auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    IOModul modul(kIoProfile);
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    for (int gpio : {360, 355}) ASSERT_EQ(gpio_export(gpio, 1), 0);
    roh_[100].Ist = 1;
    roh_[101].Ist = 0;
    LinkPass(modul, roh_.data(), 500);
    const auto open_after_first = descriptors();
    for (int value = 10; value < 13; ++value) {
        fake_->SetAnalog(0, value);
        LinkPass(modul, roh_.data(), 501);
        EXPECT_EQ(roh_[112].Ist, value);
    }
    EXPECT_EQ(descriptors(), open_after_first);

    qx_test::WriteFile(sandbox_->path("/sys/class/gpio/unexport").string(), "360\n");
    ASSERT_EQ(gpio_export(360, 1), 0);  // level 0 again
    LinkPass(modul, roh_.data(), 502);
    EXPECT_EQ(fake_->Gpio(360).level, 1);
    const Writes writes = fake_->Writes();
    EXPECT_EQ(Writes(writes.end() - 5, writes.end()),
              (Writes{"unexport 360", "export 360", "gpio360/direction out", "gpio360/value 1", "gpio355/value 0"}));
}

TEST_F(GpioSysfsTest, RefusedBlockDrivesNoOutput) {
    IOModul modul(kIoProfile);
    RawStart = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckBlock(modul, &sys_));
    testing::internal::GetCapturedStdout();
    for (int gpio : {360, 355}) ASSERT_EQ(gpio_export(gpio, 1), 0);
    const size_t before = fake_->Writes().size();
    LinkPass(modul, roh_.data(), 500);
    EXPECT_EQ(fake_->Writes().size(), before);
}

// Edges counted end to end while the counter saver and the main loop read the
// same records from their threads (the ThreadSanitizer run uses this test).
TEST_F(GpioSysfsTest, EdgesCountedWhileSaverAndPassRun) {
    const std::string ini = IniFile("[COMMON]\nRawStart=100\n[CounterStart]\nStartVal9=1000\n");
    IOModul modul(kInProfile);
    modul.ini_file = ini;
    testing::internal::CaptureStdout();
    ReadKonfi(ini.c_str(), modul);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    fake_->SetInput(7, 1);  // DI9 starts high: no pulse until it falls and rises
    SetUpHardware(modul, roh_.data(), false);
    EXPECT_EQ(modul.inputs[9].state.load(), 1);
    StartWatcher(modul);

    std::atomic<bool> done{false};
    std::thread saver([&] {
        while (!done) {
            SaveChangedCounters(modul.Inputs(), ini.c_str());
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread pass([&] {
        while (!done) {
            LinkPass(modul, roh_.data(), 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(fake_->PulseRead(6, 2s)) << "pulse " << i;
    fake_->SetInput(7, 0);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fake_->PulseRead(7, 2s)) << "pulse " << i;
    for (int i = 0; i < 5; ++i) fake_->Pulse(38);  // no edges: never counted
    fake_->SetInput(1, 1);
    ASSERT_TRUE(fake_->WaitEdgesRead(1, 2s));
    done = true;
    saver.join();
    pass.join();

    EXPECT_EQ(modul.inputs[0].count.load(), 200u);
    EXPECT_EQ(modul.inputs[9].count.load(), 1020u);
    EXPECT_EQ(modul.inputs[3].count.load(), 0u);
    EXPECT_EQ(modul.inputs[2].count.load(), 1u);
    EXPECT_EQ(modul.inputs[2].state.load(), 1);
    EXPECT_EQ(modul.inputs[0].state.load(), 0);

    SaveChangedCounters(modul.Inputs(), ini.c_str());
    LinkPass(modul, roh_.data(), 2);
    EXPECT_EQ(roh_[110].Ist, 200);
    EXPECT_EQ(roh_[119].Ist, 1020);
    EXPECT_EQ(roh_[102].Ist, 1);
    char value[32];
    GetPrivateProfileString("CounterStart", "StartVal0", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "200");
    GetPrivateProfileString("CounterStart", "StartVal9", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "1020");
    GetPrivateProfileString("CounterStart", "StartVal3", "none", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "none");
}

// Three pulses on DI2 of qx_iot2000_io, as the watcher reports them, saved
// once, and a restarted table counting on from the file.
TEST_F(GpioSysfsTest, IoCountsOnFromTheSavedValue) {
    const std::string ini = IniFile("[COMMON]\nRawStart=100\n");
    IOModul modul(kIoProfile);
    modul.ini_file = ini;
    ASSERT_TRUE(CheckBlock(modul, &sys_));
    SetUpHardware(modul, roh_.data(), false);
    testing::internal::CaptureStdout();
    StartWatcher(modul);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake_->PulseRead(459, 2s));
    StopWatcher();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Event 2 = 1 1\nEvent 2 = 0 1\nEvent 2 = 1 2\nEvent 2 = 0 2\nEvent 2 = 1 3\nEvent 2 = 0 3\n");

    EXPECT_EQ(SaveChangedCounters(modul.Inputs(), ini.c_str()), 1);
    EXPECT_EQ(SaveChangedCounters(modul.Inputs(), ini.c_str()), 0) << "unchanged counts are not written again";
    EXPECT_EQ(qx_test::ReadFile(ini), "[COMMON]\nRawStart=100\n\n[CounterStart]\nStartVal2=3\n");

    IOModul restarted(kIoProfile);
    testing::internal::CaptureStdout();
    ReadKonfi(ini.c_str(), restarted);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(restarted.inputs[2].count.load(), 3u);
    EXPECT_EQ(restarted.inputs[2].saved.load(), 3u);
}

// A process killed while it holds files open on the fake ends: its own
// closing flushes are still answered.
TEST(FakeSysfsLife, KilledWithFilesOpenStillEnds) {
    qx_test::Sandbox sandbox;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the fake sysfs needs root and /dev/fuse";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fake_sysfs::FakeSysfs fake(sandbox.root());
        DigitalInput input;
        input.gpio = 6;
        if (gpio_export(6, 0) != 0 || gpio_open_event(&input) < 0) _exit(1);
        raise(SIGKILL);
    }
    int status = 0;
    const bool ended = qx_test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
    ASSERT_TRUE(ended) << "the killed process hangs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// An output written for days: the fake keeps the newest writes, hands any
// number of them over in answers of bounded size, and goes on answering.
TEST(FakeSysfsLife, LongRunKeepsTheNewestWritesAndGoesOnAnswering) {
    qx_test::Sandbox sandbox;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the fake sysfs needs root and /dev/fuse";
    fake_sysfs::FakeSysfs fake(sandbox.root(), true, 6000);
    ASSERT_EQ(gpio_export(360, 1), 0);
    uint64_t next = 0;
    EXPECT_EQ(fake.WritesSince(next), (Writes{"export 360", "gpio360/direction out"}));
    EXPECT_EQ(next, 2u);

    // 4000 writes of 16 bytes: more than one answer holds.
    KeptFile out;
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(gpio_set(out, 360, i % 2), 0) << i;
    const Writes first = fake.WritesSince(next);
    ASSERT_EQ(first.size(), 4000u);
    EXPECT_EQ(first.front(), "gpio360/value 0");
    EXPECT_EQ(first.back(), "gpio360/value 1");
    EXPECT_EQ(next, 4002u);

    // 10 002 writes in all: the 4002 oldest are no longer kept.
    for (int i = 0; i < 6000; ++i) ASSERT_EQ(gpio_set(out, 360, 1), 0) << i;
    uint64_t from_start = 0, missed = 0;
    EXPECT_EQ(fake.WritesSince(from_start, &missed).size(), 6000u);
    EXPECT_EQ(missed, 4002u);
    EXPECT_EQ(from_start, 10002u);
    EXPECT_EQ(fake.WritesSince(next, &missed).size(), 6000u);
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(fake.Writes().size(), 6000u);
    fake.SetInput(6, 1);
    EXPECT_EQ(fake.Gpio(6).level, 1);
}

}  // namespace
