// A supervisor turn under a flooded log queue: one supervision pass, 100
// messages received and written as log lines, the log size check (the sleep
// left out), against its reference, the bare 100 synchronous appends of
// lines of the same length.  Goal: the turn costs at most 1.25 times the
// bare writes, so a flood lengthens a turn only by the writes it must make.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <string>

#include "bench_goal.hpp"
#include "ctrl.hpp"
#include "qx.h"

namespace {

constexpr double kGoalRatio = 1.25;
constexpr int32_t kSender = 4242;  // the pid the flooding program's messages carry

std::filesystem::path g_dir;
QX_LogMsg g_message;

pid_t NoFork() { return -1; }
int NoKill(pid_t, int) { return 0; }
pid_t NothingEnded(pid_t, int*, int) { return 0; }
int NoShell(const char*) { return 0; }
void NoSleep(const timespec&) {}
time_t Now() { return time(nullptr); }

void Fill(int count) {
    for (int i = 0; i < count; ++i) {
        if (msgsnd(rMsq.msqId, &g_message, QX_LOG_BODY_SIZE, IPC_NOWAIT) != 0) std::abort();
    }
}

double g_turn_ns = 0;
double g_bare_ns = 0;

double Since(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
}

// Turn and reference alternate within each iteration, so that both meet the
// same disk: its speed wanders by a factor of several on a shared machine.
void BM_FloodedTurn(benchmark::State& state) {
    qx_ctrl::CtrlState ctrl;
    ctrl.ops = {NoFork, NoKill, NothingEnded, NoShell, NoSleep, Now};
    std::snprintf(ctrl.szLogFileName, sizeof ctrl.szLogFileName, "%s", (g_dir / "turn.log").c_str());
    ctrl.nMaxLogFileSize = 1L << 40;  // no rotation within the measurement
    qx_ctrl::ProgTable table;
    table[0] = std::make_unique<qx_ctrl::ProgEntry>();
    table[0]->Aktiv = 1;
    table[0]->Pid = kSender;
    std::snprintf(table[0]->ShortName, sizeof table[0]->ShortName, "FLOOD");
    const std::string line = "     FLOOD: 12-23:10:14 DEBG, 0: flut 1234567\n";
    const int bare = open((g_dir / "bare.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_SYNC, 0666);
    if (qx_ctrl::openLog(ctrl) != 0 || bare < 0) state.SkipWithError("cannot open the log files");
    for (auto _ : state) {
        Fill(qx_ctrl::kMessagesPerTurn + 1);  // more than a turn takes
        auto begin = std::chrono::steady_clock::now();
        qx_ctrl::RunTurn(ctrl, table);
        const double turn = Since(begin);
        QX_LogMsg rest;
        while (msgrcv(rMsq.msqId, &rest, QX_LOG_BODY_SIZE, 0, IPC_NOWAIT) > 0) {
        }
        begin = std::chrono::steady_clock::now();
        for (int i = 0; i < qx_ctrl::kMessagesPerTurn; ++i) {
            if (write(bare, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        }
        g_bare_ns += Since(begin);
        g_turn_ns += turn;
        state.SetIterationTime(turn / 1e9);
    }
    close(bare);
    qx_ctrl::closeLog(ctrl);
}
BENCHMARK(BM_FloodedTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    if (unshare(CLONE_NEWIPC) != 0) {
        std::printf("ctrl_turn_bench: needs a private IPC namespace (root); skipped\n");
        return 0;
    }
    char root[] = "/tmp/qx-ctrl-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    g_dir = root;

    // Room for more than a turn's messages: new queues of this namespace get it.
    if (FILE* limit = std::fopen("/proc/sys/kernel/msgmnb", "w")) {
        std::fprintf(limit, "%d\n", 1 << 20);
        std::fclose(limit);
    }
    if (openMsg(&rMsq) != 0) {
        std::filesystem::remove_all(root);
        return 1;
    }
    msqid_ds queue{};
    if (msgctl(rMsq.msqId, IPC_STAT, &queue) != 0 || queue.msg_qbytes < 200 * QX_LOG_BODY_SIZE) {
        std::printf("ctrl_turn_bench: the log queue cannot hold a turn's messages; skipped\n");
        std::filesystem::remove_all(root);
        return 0;
    }
    std::memset(&g_message, 0, sizeof g_message);
    g_message.mtype = QX_LOG_MSG_TYPE;
    g_message.pid = kSender;
    g_message.ppid = 1;
    g_message.severity = PMS_DEBUG;
    g_message.time = time(nullptr);
    std::snprintf(g_message.text, sizeof g_message.text, "flut 1234567\n");

    if (!qx_bench::RunBenchmarks(&argc, argv)) return 1;
    closeMsg(&rMsq);
    qx_bench::PrintRatio("flooded turn (pass, 100 messages, log check) / bare 100 synchronous writes, wall time",
                         g_turn_ns, g_bare_ns, kGoalRatio);
    std::filesystem::remove_all(root);
    return 0;
}
