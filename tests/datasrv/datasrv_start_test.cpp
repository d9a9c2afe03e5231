// The real qx_datasrv at start, in a sandbox: one data server per
// installation (a second start leaves the running one alone), and a
// configuration file the load cannot take whole is kept before the
// write-back replaces it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kReady[] = "SHM_DATA: Server bereit";

class DatasrvStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        fs::create_directories(sandbox_.root() / "archiv");
    }

    std::string ValidConfig() const {
        std::string config = qx_test::ReadFile(qx_test::DataFile("datasrv/ra_vuvuvizi.ini"));
        const std::string marker = "@DIR_ARCHIV@";
        config.replace(config.find(marker), marker.size(), (sandbox_.root() / "archiv").string());
        return config;
    }

    std::unique_ptr<qx_test::Process> StartServer() {
        auto server = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_DATASRV);
        EXPECT_TRUE(server->WaitForStdout(kReady, 20s)) << server->Stdout() << server->Stderr();
        return server;
    }

    // Attaches this process to the running server: its system record, or
    // null when the attach failed.
    static VelmoSystem* Attach() {
        VelmoSystem* sys = nullptr;
        Rohwerte* roh = nullptr;
        Tags* tags = nullptr;
        return QXInit(0, nullptr, 0, nullptr, &sys, &roh, &tags) == 1 ? sys : nullptr;
    }

    static void Stop(qx_test::Process& server) {
        server.Signal(SIGUSR1);
        const auto status = server.WaitFor(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    // Files beside the configuration file other than itself.
    std::vector<fs::path> KeptFiles() const {
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(config_.parent_path()))
            if (entry.path().filename().string().rfind("ra_vuvuvizi.ini.", 0) == 0) kept.push_back(entry.path());
        return kept;
    }

    // Every message waiting on the log queue.
    static std::string LogTexts() {
        sMsq queue{-1, QX_KEY_LOG_QUEUE};
        std::string texts;
        if (openMsg(&queue) != 0) return texts;
        for (;;) {
            QX_LogMsg message{};
            int32_t length = QX_LOG_RECORD_LEN;
            if (rcvMsg(&queue, &message, &length) <= 0) break;
            texts += message.text;
        }
        return texts;
    }

    qx_test::Sandbox sandbox_;
    fs::path config_ = sandbox_.path(QX_CONFIG_FILE);
};

TEST_F(DatasrvStart, SecondInstanceIsRefusedAndLeavesTheRunningOneAlone) {
    qx_test::WriteFile(config_, ValidConfig());
    auto first = StartServer();
    VelmoSystem* sys = Attach();
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(WriteRoh(5, 42.5), 42.5);
    const int command_queue = msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0);
    ASSERT_GE(command_queue, 0);
    qx_test::WriteFile(config_, "[Init]\nTakt=7\n");  // a second load would take this

    qx_test::Process second(QX_PROGRAM_QX_DATASRV);
    const auto status = second.WaitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the second data server kept running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 75);
    EXPECT_NE(second.Stderr().find("ein Datenserver laeuft bereits (pid " + std::to_string(first->pid())),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.Stdout().find("SHM"), std::string::npos) << second.Stdout();

    // The running server's queues, memory and file are as they were.
    EXPECT_EQ(msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0), command_queue);
    EXPECT_EQ(ReadRoh(5), 42.5);
    EXPECT_EQ(sys->takt, 1);
    EXPECT_EQ(qx_test::ReadFile(config_), "[Init]\nTakt=7\n");
    EXPECT_TRUE(first->Running());
    ASSERT_NE(Attach(), nullptr) << "the first server no longer answers";

    // Once the first has ended, a new start takes the lock.
    ASSERT_NO_FATAL_FAILURE(Stop(*first));
    auto third = StartServer();
    EXPECT_EQ(sys->takt, 7);
    Stop(*third);
}

// Programs stay attached while the supervisor restarts a killed data server.
// The new server builds the database afresh, but what those programs poll
// all the time (Stop, the table sizes) must never show the segment's filler
// on the way: a Stop read as set would end every one of them.
TEST_F(DatasrvStart, RestartNeverShowsAttachedProgramsAStop) {
    qx_test::WriteFile(config_, ValidConfig());
    auto first = StartServer();
    VelmoSystem* sys = Attach();
    ASSERT_NE(sys, nullptr);
    const volatile int32_t* n_roh = &sys->n_roh;
    const int32_t configured = *n_roh;
    ASSERT_GT(configured, 0);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> stops{0};
    std::atomic<long> wrong_sizes{0};
    std::thread watcher([&] {
        while (!done.load(std::memory_order_relaxed)) {
            if (GetStopVelmo() != 0) ++stops;
            if (*n_roh != configured) ++wrong_sizes;
            ++reads;
        }
    });
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->WaitFor(10s).has_value());
    auto second = StartServer();
    done = true;
    watcher.join();
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(stops.load(), 0) << "Stop read as set while the server started";
    EXPECT_EQ(wrong_sizes.load(), 0);
    EXPECT_EQ(GetStopVelmo(), 0);
    Stop(*second);
}

// Without its lock a data server could not tell whether another one runs:
// it refuses, before it touches a queue or the shared memory.
TEST_F(DatasrvStart, StartWithoutTheLockIsRefused) {
    qx_test::WriteFile(config_, ValidConfig());
    fs::remove_all(sandbox_.root() / "tmp");
    qx_test::WriteFile(sandbox_.root() / "tmp", "not a directory");
    qx_test::Process server(QX_PROGRAM_QX_DATASRV);
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the data server started without its lock";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 75);
    EXPECT_NE(server.Stderr().find("Sperre " + (sandbox_.root() / "tmp/qx_datasrv.lock").string() + " nicht moeglich"),
              std::string::npos)
        << server.Stderr();
    EXPECT_LT(msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0), 0);
    EXPECT_EQ(qx_test::ReadFile(config_), ValidConfig());
}

TEST_F(DatasrvStart, DamagedConfigurationIsKeptBeforeTheWriteBack) {
    std::mt19937 random(11);
    std::string noise(4000, '\0');
    for (char& c : noise) c = static_cast<char>(random() & 0xFF);
    std::string utf16;
    for (const char c : ValidConfig()) utf16 += std::string{c, '\0'};
    const struct {
        const char* name;
        std::string content;
        const char* reported;  // one of the line reports
    } cases[] = {
        {"random bytes", noise, "steht vor dem ersten Abschnitt"},
        {"UTF-16", utf16, "NUL-Zeichen"},
        {"no [Init]", ValidConfig().substr(ValidConfig().find("[UserFields]")), "Abschnitt [Init] fehlt"},
        {"tag out of range", ValidConfig() + "TagNr=5000\nFkt=3\n", "Tag-Nummer 5000 ausserhalb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& old : KeptFiles()) fs::remove(old);
        qx_test::WriteFile(config_, c.content);
        auto server = StartServer();
        const std::string out = server->Stdout();
        const std::vector<fs::path> kept = KeptFiles();
        ASSERT_EQ(kept.size(), 1u) << out;
        EXPECT_EQ(qx_test::ReadFile(kept[0]), c.content);
        EXPECT_NE(out.find(c.reported), std::string::npos) << out;
        EXPECT_NE(out.find("Original aufbewahrt als " + kept[0].string()), std::string::npos) << out;
        const std::string log = LogTexts();
        EXPECT_NE(log.find("Original aufbewahrt als " + kept[0].string()), std::string::npos) << log;
        EXPECT_NE(log.find(c.reported), std::string::npos) << log;
        // The write-back went ahead: the file now holds what was loaded.
        EXPECT_NE(qx_test::ReadFile(config_).find("[Init]\nBezeichnung="), std::string::npos);
        Stop(*server);
    }
}

TEST_F(DatasrvStart, ConfigurationLoadedWholeIsNotCopied) {
    qx_test::WriteFile(config_, ValidConfig());
    auto server = StartServer();
    EXPECT_TRUE(KeptFiles().empty());
    EXPECT_EQ(server->Stdout().find("Konfiguration"), std::string::npos) << server->Stdout();
    Stop(*server);
    // Nor the server's own write-back at the next start.
    auto again = StartServer();
    EXPECT_TRUE(KeptFiles().empty());
    Stop(*again);
}

}  // namespace
