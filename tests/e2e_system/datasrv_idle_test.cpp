// The data server between messages: it sleeps (no wake-ups, no CPU) and
// still answers an attach request and takes an archive step from its queue at
// once, not after a pause of its own.  The times are printed; the bound only
// tells a blocked receive from a poll with a sleep, as timing on a loaded
// machine (sanitizers, parallel tests) varies.
#include <gtest/gtest.h>
#include <sys/msg.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Context switches of all threads of a process and its CPU time in ticks.
struct Activity {
    long long switches = 0;
    long long ticks = 0;
};

Activity ActivityOf(pid_t pid) {
    Activity activity;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (const auto& task : fs::directory_iterator(proc / "task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                activity.switches += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) activity.ticks += std::stoll(field);
    return activity;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A server that looked at its queues and slept between looks would answer a
// message sent 300 ms into its sleep of one second only after 700 ms.
constexpr double kAtOnceMs = 300.0;

class DatasrvIdle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        const fs::path archive = sandbox_.root() / "archiv";
        fs::create_directories(archive);
        qx_test::WriteFile(sandbox_.path(QX_CONFIG_FILE), "[Init]\nDir_Archiv=" + archive.string() +
                                                              "\nTakt=1\nInter=5\n[TagDef]\nTagNr=1\nBez=A\nFkt=60\n"
                                                              "Arch[0]=1\n");
        server_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_DATASRV);
        ASSERT_TRUE(server_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << server_->Stderr();
    }

    // The archive-write queue holds nothing.
    static bool ArchiveQueueEmpty() {
        const int id = msgget(static_cast<key_t>(QX_KEY_ARCHIVE_QUEUE), 0);
        msqid_ds ds{};
        return id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
    }

    qx_test::Sandbox sandbox_;
    std::unique_ptr<qx_test::Process> server_;
};

TEST_F(DatasrvIdle, SleepsBetweenMessagesAndAnswersAtOnce) {
    // Idle: no messages for three seconds.
    std::this_thread::sleep_for(500ms);
    const Activity before = ActivityOf(server_->pid());
    std::this_thread::sleep_for(3s);
    const Activity after = ActivityOf(server_->pid());
    EXPECT_LE(after.switches - before.switches, 6) << "wake-ups of an idle data server in 3 s";
    EXPECT_LE(after.ticks - before.ticks, 1) << "CPU ticks of an idle data server in 3 s";

    // An attach request after the idle time is answered at once.
    VelmoSystem* sys = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(1, QXInit(0, nullptr, 0, nullptr, &sys, &roh, &tags));
    const double attach_ms = MsSince(asked);
    EXPECT_LT(attach_ms, kAtOnceMs) << "attach answered after";
    std::printf("attach answered after %.2f ms\n", attach_ms);

    // So is an archive step, several times, each after a pause.
    for (int step = 0; step < 5; ++step) {
        std::this_thread::sleep_for(300ms);
        int32_t tag = 1;
        double value = step;
        const Clock::time_point sent = Clock::now();
        ASSERT_EQ(0, WriteArchiv(1, sys, &tag, &value, NowUTC()));
        ASSERT_TRUE(qx_test::WaitUntil([] { return ArchiveQueueEmpty(); }, 2s));
        const double step_ms = MsSince(sent);
        EXPECT_LT(step_ms, kAtOnceMs) << "archive step " << step << " taken after";
        std::printf("archive step %d taken after %.2f ms\n", step, step_ms);
    }

    // The stop command still ends it.
    qx_test::Process stop(QX_PROGRAM_QX_INSPECT, {"stop"});
    EXPECT_TRUE(stop.WaitFor(10s).has_value());
    EXPECT_TRUE(server_->WaitFor(10s).has_value()) << "the data server did not end on the stop command";
}

}  // namespace
