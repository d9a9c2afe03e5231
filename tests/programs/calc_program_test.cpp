// qx_calc as a whole: started against a stand-in data server (the command
// queue answering the attach request, the two segments, the archive-write
// queue), it computes tags on the real clock, sends interval archives, and
// ends with its event when Stop is set.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attach_protocol.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 20 ms. One last check after the deadline catches a condition that became true during
// the final sleep.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The two segments and the queues a data server would provide.
class StandInServer {
public:
    StandInServer() {
        command_ = msgget(QX_KEY_CMD_QUEUE, IPC_CREAT | 0666);
        archive_ = msgget(QX_KEY_ARCHIVE_QUEUE, IPC_CREAT | 0666);
        seg1_id_ = shmget(QX_KEY_SEGMENT1, QX_SEG1_SIZE, IPC_CREAT | 0666);
        seg2_id_ = shmget(QX_KEY_SEGMENT2, QX_SEG2_FIXED_SIZE, IPC_CREAT | 0666);
        // If any IPC object fails, the constructor returns early and the pointers stay null, so
        // ok() reports false.
        if (command_ < 0 || archive_ < 0 || seg1_id_ < 0 || seg2_id_ < 0) return;
        seg1_ = static_cast<char*>(shmat(seg1_id_, nullptr, 0));
        seg2_ = static_cast<char*>(shmat(seg2_id_, nullptr, 0));
        // Segment 1 starts as all 0xFF bytes; only the regions set below get defined values.
        std::memset(seg1_, 0xFF, QX_SEG1_SIZE);
        std::memset(seg2_, 0, QX_SEG2_FIXED_SIZE);
        sys = reinterpret_cast<VelmoSystem*>(seg1_ + QX_SEG1_OFF_SYSTEM);
        tags = reinterpret_cast<Tags*>(seg1_ + QX_SEG1_OFF_TAGS);
        roh = reinterpret_cast<Rohwerte*>(seg1_ + QX_SEG1_OFF_ROH);
        info = reinterpret_cast<Info*>(seg1_ + QX_SEG1_OFF_INFO);
        internal = reinterpret_cast<TagsInternal*>(seg2_ + QX_SEG2_OFF_TAGINT);
        std::memset(sys, 0, sizeof *sys);
        // A one-second cycle and a two-second interval keep the test short. The archive times are
        // checked against this two-second grid.
        sys->takt = 1;
        sys->inter = 2;
        sys->refresh = 5;
        sys->n_tag = QX_N_TAG;
        sys->n_roh = QX_N_ROH;
        sys->roh_skal = 1.0;
        std::strcpy(sys->bezeichnung, "Pruefanlage");
        std::strcpy(sys->dir_archiv, "/tmp/archiv");
        std::memset(info, 0, sizeof *info);
        // Every tag is turned off with Fkt 0 and no archive flags, so only tags 1 and 2,
        // configured by the test, compute or archive.
        for (int i = 0; i <= QX_N_TAG; ++i) {
            tags[i].Fkt = 0;
            std::memset(tags[i].Arch, 0, sizeof tags[i].Arch);
        }
    }
    ~StandInServer() {
        if (seg1_ != nullptr) shmdt(seg1_);
        if (seg2_ != nullptr) shmdt(seg2_);
        for (int seg : {seg1_id_, seg2_id_})
            if (seg >= 0) shmctl(seg, IPC_RMID, nullptr);
        for (int queue : {command_, archive_})
            if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
        // The log queue is opened without creating it, so it is removed only if the program
        // created one.
        const int log = msgget(QX_KEY_LOG_QUEUE, 0);
        if (log >= 0) msgctl(log, IPC_RMID, nullptr);
    }
    bool ok() const { return seg1_ != nullptr && seg2_ != nullptr && seg1_ != reinterpret_cast<char*>(-1); }

    // Answers one attach request; false when none came in time.
    bool ServeAttach(std::chrono::seconds limit) {
        QX_CommandMsg request{};
        const bool got = WaitFor(
            [&] { return msgrcv(command_, &request, QX_CMD_TEXT_SIZE, QX_CMD_ATTACH, IPC_NOWAIT) >= 0; }, limit);
        if (!got) return false;
        // The request names the queue on which the program waits for its answer.
        const int32_t key = qx::parse_answer_key(std::span<const char, QX_CMD_TEXT_SIZE>(request.text));
        // IPC_CREAT lets the answer go out even if the program has not created that queue yet.
        const int answer_queue = msgget(key, IPC_CREAT | 0666);
        QX_AttachAnswer answer = qx::make_attach_answer(0);
        return answer_queue >= 0 && msgsnd(answer_queue, &answer, QX_ATTACH_ANSWER_SIZE, 0) == 0;
    }

    struct ArchiveMsg {
        int64_t type;
        double time;
        std::vector<int32_t> tags;
        std::vector<double> values;
        std::vector<uint32_t> status;
    };
    bool ReceiveArchive(ArchiveMsg& out) {
        // The first 8 bytes receive the message type; msgrcv's size limit counts only the bytes
        // after it.
        std::vector<char> buffer(8 + 49176);
        const ssize_t got = msgrcv(archive_, buffer.data(), 49176, 0, IPC_NOWAIT);
        // The return counts bytes after the type; fewer than 16 leaves no room for the time and
        // the count.
        if (got < 16) return false;
        int64_t n = 0;
        std::memcpy(&out.type, buffer.data(), 8);
        std::memcpy(&out.time, buffer.data() + 8, 8);
        std::memcpy(&n, buffer.data() + 16, 8);
        out.tags.assign(static_cast<size_t>(n), 0);
        std::memcpy(out.tags.data(), buffer.data() + 24, static_cast<size_t>(4 * n));
        const char* payload = buffer.data() + 24 + 4 * n;
        // Types 1 and 3 carry doubles after the tag numbers; any other type carries 32-bit
        // statuses.
        if (out.type == 1 || out.type == 3) {
            out.values.assign(static_cast<size_t>(n), 0.0);
            std::memcpy(out.values.data(), payload, static_cast<size_t>(8 * n));
        } else {
            out.status.assign(static_cast<size_t>(n), 0);
            std::memcpy(out.status.data(), payload, static_cast<size_t>(4 * n));
        }
        return true;
    }

    VelmoSystem* sys = nullptr;
    Tags* tags = nullptr;
    Rohwerte* roh = nullptr;
    Info* info = nullptr;
    TagsInternal* internal = nullptr;

private:
    int command_ = -1;
    int archive_ = -1;
    int seg1_id_ = -1;
    int seg2_id_ = -1;
    char* seg1_ = nullptr;
    char* seg2_ = nullptr;
};

void ConfigureRawCopy(Tags& t, int raw, uint8_t arch0) {
    std::memset(&t, 0, sizeof t);
    t.Fkt = 3;
    t.Hint[0] = raw;
    // Zeroes the whole tag first, so only these fields are non-zero and Summe is NaN.
    t.HByte[0] = 1;
    std::memset(t.HLog, 1, sizeof t.HLog);
    t.Summe = GetNan();
    t.Arch[0] = arch0;
}

TEST(CalcProgram, ComputesArchivesAndStopsOnRequest) {
    qx_test::EnterPrivateIpcNamespace();
    qx_test::Sandbox sandbox;
    StandInServer server;
    ASSERT_TRUE(server.ok());

    ConfigureRawCopy(server.tags[1], 1, ARCH_WITH_STATUS);
    ConfigureRawCopy(server.tags[2], 2, 0);
    // Tag 1's raw value never expires, so it stays valid for the whole run.
    server.roh[1] = Rohwerte{2.5, 0, 0, QX_VALID_FOREVER, {}};
    const uint32_t start = static_cast<uint32_t>(std::time(nullptr));
    // Valid for one second from the start, so it has expired by the time four cycles have passed.
    server.roh[2] = Rohwerte{7.0, 0, start, start + 1, "kWh"};

    qx_test::Process calc(QX_PROGRAM_QX_CALC, {"/saveconfig=1", "extra"});

    ASSERT_TRUE(server.ServeAttach(std::chrono::seconds(10)));
    const int32_t cycles_at_attach = 0;
    // sys->anzahl counts the program's cycles; four one-second cycles go past the expiry of raw 2.
    ASSERT_TRUE(WaitFor([&] { return server.sys->anzahl >= cycles_at_attach + 4; }, std::chrono::seconds(15)));
    EXPECT_EQ(2.5, server.tags[1].Ist);
    EXPECT_EQ(0u, server.tags[1].Status);
    // The raw value that expired.
    EXPECT_TRUE(std::isnan(server.roh[2].Ist));
    EXPECT_EQ(ST_EXPIRED, server.roh[2].Status);
    EXPECT_TRUE(std::isnan(server.tags[2].Ist));
    EXPECT_EQ(ST_EXPIRED, server.tags[2].Status);
    // A Jul time above 45000 shows zeit_kern was set from the real clock.
    EXPECT_GT(server.sys->zeit_kern, 45000.0);

    StandInServer::ArchiveMsg values, status;
    // Tag 1 has ARCH_WITH_STATUS, so each archive step sends two messages, values (type 1) and
    // then statuses (type 2), both naming only tag 1.
    ASSERT_TRUE(WaitFor([&] { return server.ReceiveArchive(values); }, std::chrono::seconds(10)));
    ASSERT_TRUE(WaitFor([&] { return server.ReceiveArchive(status); }, std::chrono::seconds(5)));
    EXPECT_EQ(1, values.type);
    EXPECT_EQ(std::vector<int32_t>{1}, values.tags);
    EXPECT_EQ(std::vector<double>{2.5}, values.values);
    EXPECT_EQ(2, status.type);
    EXPECT_EQ(std::vector<int32_t>{1}, status.tags);
    EXPECT_EQ(std::vector<uint32_t>{0}, status.status);
    // Archive times lie on the interval grid.
    const double seconds = (values.time - 25569.0) * 86400.0;
    EXPECT_EQ(0, static_cast<int64_t>(std::llround(seconds)) % 2);
    // Segment 2 was zeroed, so a NaN here was written by the program at start.
    EXPECT_TRUE(std::isnan(server.internal[5].Trend[0]));  // cleared at start

    // Setting Stop makes the program finish with exit status 0.
    server.info->Stop = 1;
    const std::optional<int> wstatus = calc.WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(wstatus.has_value());
    ASSERT_TRUE(WIFEXITED(*wstatus));
    EXPECT_EQ(0, WEXITSTATUS(*wstatus));

    // The newest interval value sent is kept with its time for the archive formulas.
    StandInServer::ArchiveMsg newest = values, any;
    // Drains the queue and keeps the last message of type 1 sent before the exit.
    while (server.ReceiveArchive(any))
        if (any.type == 1) newest = any;
    // Aux[0] and Aux[1] hold the newest archive time and value, the pair formulas 115, 116 and 112
    // read.
    EXPECT_EQ(newest.time, server.internal[1].Aux[0]);
    EXPECT_EQ(2.5, server.internal[1].Aux[1]);

    const std::string monitor = calc.Stdout();
    for (const char* line : {"Kern TAG 1: ", "vor InitVelmoFormel()", "nach InitVelmoFormel()", "<Pruefanlage>\n",
                             "Archiv </tmp/archiv>\n", "Tag 4096\n", "Roh 4096\n", "Takt 1\n", "Inter 2\n",
                             "Refresh 5\n", "Name ra_vuvuvizi\n", "###864###\n", "GetUserfieldCount() == 0\n",
                             "---- PARAMETERS -----\n", "001 :: <</saveconfig=1>>\n", "002 :: <<extra>>\n",
                             "SCHED_SETSCHEDULER(SCHED_FIFO / 60) AKTIV !!!!", "Ende SaveConfi \n"}) {
        EXPECT_NE(std::string::npos, monitor.find(line)) << line;
    }
    // The event log is written inside the sandbox, and the expected warning line is looked for
    // there.
    const std::string events = qx_test::ReadFile(sandbox.path("/home/kwz/ra_vuvuvizi.log"));
    EXPECT_NE(std::string::npos, events.find("warning     \t---\t4\t---\tVelmoKern\n")) << events;
}

TEST(CalcProgram, EndsAtOnceWithoutDataServer) {
    qx_test::EnterPrivateIpcNamespace();
    qx_test::Sandbox sandbox;
    qx_test::Process calc(QX_PROGRAM_QX_CALC);
    // With no queues or segments to attach to, the program exits on its own within ten seconds.
    const std::optional<int> wstatus = calc.WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(wstatus.has_value());
    EXPECT_TRUE(WIFEXITED(*wstatus));
    EXPECT_EQ(0, WEXITSTATUS(*wstatus));  // main returns 0 whatever KWZServiceMain returned
}

}  // namespace
