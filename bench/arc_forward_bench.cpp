// Forwarding one day of 4096 tags (inter 900, 96 slots, blocks of 10) from
// the day file to the reference server qx_arcsrv on loopback, as the archive
// client does it (WriteArchivRemoteTags), against a bare loop in the same
// run that reads the same day file with one read() and sends the same frames
// in lock-step over one socket to the same server.
// Goals: forwarding at most 2 times the bare loop; the server stores the
// day's 393 216 values at 100 000 values per second or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arc_forward.hpp"
#include "arc_net.hpp"
#include "archive_bench.hpp"
#include "bench_goal.hpp"
#include "qx.h"

// Handed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace {

using namespace archive_bench;

constexpr int kSlots = 96;
// Values per day, kTags × 96 slots; the divisor for the values/s counters.
constexpr double kValues = double(kTags) * kSlots;

// Monitor lines and log texts (no log queue is open) go to /dev/null while
// a benchmark runs.
struct QuietStdout {
    int saved;
    // Flushed before redirecting so that text already buffered still reaches the real stdout,
    // which the saved descriptor later restores.
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// The server as a child process on a free port, its database in the
// archive directory.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    int out = -1;

    explicit ServerProcess(const std::filesystem::path& db) {
#ifdef QX_PROGRAM_QX_ARCSRV
        // The pipe carries the server's stdout; the parent keeps only the read end.
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        const std::string program = QX_PROGRAM_QX_ARCSRV;
        const std::string db_path = db.string();
        // Port 0 leaves the choice of port to the server; the credentials match those BenchServer
        // logs in with.
        std::vector<std::string> args = {program, "--db", db_path, "--port", "0", "--user", "bench:geheim"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the write end, so the read below ends if the server exits without
        // printing a line.
        close(pipe_fds[1]);
        out = pipe_fds[0];
        if (rc != 0) {
            pid = -1;
            return;
        }
        std::string line;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
        const size_t at = line.find("127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(line.c_str() + at + 10);
#else
        (void)db;
#endif
    }
    ~ServerProcess() {
        if (pid > 0) {
            // The server is stopped and reaped with waitpid so no zombie remains.
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (out >= 0) close(out);
    }
};

struct Fixture {
    ArchiveDir archive;
    VelmoSystem& sys = archive.sys;
    std::vector<Tags> tags = std::vector<Tags>(QX_TAG_RECORDS);
    std::unique_ptr<Info> info = std::make_unique<Info>();
    double day = 0;
    std::string path;
    std::unique_ptr<ServerProcess> server;

    Fixture() {
        sys.n_tag = kTags;
        day = TimeToJul(time_velmo{2024, 3, 15, 0, 0, 0});
        std::vector<int32_t> nrs(kTags);
        std::vector<double> values(kTags);
        for (int i = 0; i < kTags; ++i) {
            nrs[size_t(i)] = i + 1;
            // Tag table entries are set from index 1 on; entry 0 is left as built.
            tags[size_t(i) + 1].Fkt = 3;
            tags[size_t(i) + 1].Arch[ARCH_INTERVAL] = 1;
        }
        QXDB db{};
        for (int row = 0; row < kSlots; ++row) {
            // Each value is distinct: row 2, tag 5 holds 20005.
            for (int i = 0; i < kTags; ++i) values[size_t(i)] = row * 10000.0 + i;
            // Row r is r × 900 seconds after midnight as a day fraction; row 95 is 23:45.
            WriteArchivQX2(&db, day + row * 900 / 86400.0, kTags, &sys, nrs.data(), values.data());
        }
        // The path is taken before QXDBClose2 runs.
        path = db.Path;
        QXDBClose2(&db, 0);
        QX_SetAttachState(&sys, tags.data(), nullptr, info.get(), nullptr, nullptr, nullptr);
        server = std::make_unique<ServerProcess>(archive.dir / "bench.sqlite");
    }
};

Fixture& TheFixture() {
    // Built once on first use and shared by both benchmarks and main.
    static Fixture f;
    return f;
}

RemoteServer BenchServer(const Fixture& f) {
    RemoteServer server;
    std::snprintf(server.Name, sizeof server.Name, "Bench");
    std::snprintf(server.Host, sizeof server.Host, "127.0.0.1");
    std::snprintf(server.User, sizeof server.User, "bench");
    std::snprintf(server.Password, sizeof server.Password, "geheim");
    server.Port = f.server->port;
    server.TAGOffset = 0;
    return server;
}

// Written by the benchmarks and read by main after they have run.
double g_bare_ns = 0;
double g_forward_ns = 0;

void BM_BareReadAndLockStepSend(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (f.server->port <= 0) {
        state.SkipWithError("qx_arcsrv did not start");
        return;
    }
    QuietStdout quiet;
    RemoteServer login = BenchServer(f);
    int sock = -1;
    if (ServerAnmeldung(&login, &sock) != 1) {
        state.SkipWithError("login failed");
        return;
    }
    const auto size = std::filesystem::file_size(f.path);
    std::vector<uint8_t> file(size);
    std::vector<int32_t> remote(kTags);
    std::vector<double> row(kTags);
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;
    uint8_t answer[arc::kAnswerBufferSize];
    bool ok = true;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each iteration reads the whole day file with a single read().
        const int fd = open(f.path.c_str(), O_RDONLY);
        const ssize_t got = read(fd, file.data(), file.size());
        close(fd);
        if (got != ssize_t(size)) ok = false;
        // The index follows the header and the kTags × kSlots doubles; its entries are 12 bytes
        // apart, and the first int32 of each is taken as the remote number.
        const auto* index = file.data() + QX_ARCHIV_HEADER_SIZE + size_t(kTags) * kSlots * 8;
        for (int j = 0; j < kTags; ++j) remote[size_t(j)] = arc::Load<int32_t>(index + size_t(j) * 12);
        for (int r = 0; r < kSlots && ok; ++r) {
            // Row r starts at the header plus r × kTags doubles.
            std::memcpy(row.data(), file.data() + QX_ARCHIV_HEADER_SIZE + size_t(r) * kTags * 8, kTags * 8);
            arc::BuildPayload(payload, arc::kArchiveValues, 900, f.day + r * 900 / 86400.0, kTags, remote.data(),
                              row.data(), nullptr);
            arc::BuildFrame(frame, arc::kArchiveValues, payload);
            // One frame out, then one answer in, before the next frame is sent.
            if (send(sock, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) ok = false;
            if (recv(sock, answer, sizeof answer, 0) < ssize_t(arc::kAnswerLength)) ok = false;
            // The server answers with the count of values it stored, which must be all kTags.
            if (arc::AnswerResult(answer) != kTags) ok = false;
        }
    }
    g_bare_ns = qx_bench::NanosPerIteration(begin, state);
    QX_CleanupSocket(&sock);
    if (!ok) state.SkipWithError("bare loop failed");
    // The max with 1 guards against dividing by zero.
    state.counters["values/s"] = kValues * 1e9 / std::max(1.0, qx_bench::NanosPerIteration(begin, state));
}

void BM_ForwardDayWithWriteArchivRemoteTags(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (f.server->port <= 0) {
        state.SkipWithError("qx_arcsrv did not start");
        return;
    }
    QuietStdout quiet;
    ArcState arc_state;
    ArcSettings settings;
    // Slots are forwarded in blocks of 10.
    settings.AnzIntervall = 10;
    RemoteServer server = BenchServer(f);
    FillRemoteTags(&server, &f.sys, f.tags.data());
    server.FromDate = f.day;
    // The range ends 95 × 900 seconds into the day, so all 96 slots are included.
    server.ToDate = f.day + 95 * 900 / 86400.0;
    int result = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) result = WriteArchivRemoteTags(&arc_state, settings, &server, true, 0, &f.sys, f.tags.data());
    g_forward_ns = qx_bench::NanosPerIteration(begin, state);
    arc_state.CloseAll();
    // Only the last iteration's result and tag count are checked.
    if (result != kBitArchiv || server.NTags != kTags) state.SkipWithError("forwarding failed");
    state.counters["values/s"] = kValues * 1e9 / std::max(1.0, qx_bench::NanosPerIteration(begin, state));
}

BENCHMARK(BM_BareReadAndLockStepSend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForwardDayWithWriteArchivRemoteTags)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!qx_bench::RunBenchmarks(&argc, argv)) return 1;
    // Forwarding may take at most 2.0 times as long as the bare loop.
    qx_bench::PrintRatio("forwarding a day / bare read and lock-step send", g_forward_ns, g_bare_ns, 2.0);
    if (g_forward_ns > 0)
        std::printf("server stores %.0f values/s while forwarding (goal >= 100000)\n", kValues / (g_forward_ns * 1e-9));
    // The server is stopped and reaped before main returns.
    TheFixture().server.reset();
    return 0;
}
