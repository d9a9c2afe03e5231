// Key lookup cost: GetPrivateProfileString of the last key of a 200-line INI
// file against the least any lookup must do, a bare read of the file and a
// scan for the key.  Goal: at most 3 times the bare read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qx.h"

namespace {

constexpr double kGoalRatio = 3.0;

std::string g_file;

// 10 sections of one header and 19 keys: 200 lines, the wanted key last.
std::string make_file(const std::filesystem::path& dir) {
    std::string content;
    for (int section = 0; section < 10; ++section) {
        content += "[Section" + std::to_string(section) + "]\n";
        for (int key = 0; key < 19; ++key) {
            const int number = section * 19 + key;
            content += "Key" + std::to_string(number) + " = Value of key " + std::to_string(number) + " # note\n";
        }
    }
    const std::string file = (dir / "bench.ini").string();
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) std::abort();
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
    return file;
}

void BM_GetPrivateProfileString(benchmark::State& state) {
    std::array<char, 256> value{};
    for (auto _ : state) {
        const int length = GetPrivateProfileString("Section9", "Key189", "", value.data(),
                                                   static_cast<int>(value.size()), g_file.c_str());
        benchmark::DoNotOptimize(length);
    }
    if (std::strcmp(value.data(), "Value of key 189") != 0) state.SkipWithError("wrong value");
}
BENCHMARK(BM_GetPrivateProfileString);

// The reference: open, read to the end, close, find the key's line.
void BM_BareReadAndScan(benchmark::State& state) {
    std::array<char, 65536> buffer{};
    static constexpr char kNeedle[] = "\nKey189 ";
    for (auto _ : state) {
        const int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t used = 0;
        for (ssize_t got; (got = read(fd, buffer.data() + used, buffer.size() - used)) > 0;)
            used += static_cast<size_t>(got);
        close(fd);
        const void* hit = memmem(buffer.data(), used, kNeedle, sizeof kNeedle - 1);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_BareReadAndScan);

// Keeps each benchmark's CPU time per call (the median when repeated), so
// that the ratio does not count time spent waiting for the busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) cpu_ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_ns;
};

}  // namespace

int main(int argc, char** argv) {
    unshare(CLONE_NEWIPC);  // when permitted, the INI semaphore stays private
    char root[] = "/tmp/qx-ini-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setenv("QX_ROOT", root, 1);
    std::filesystem::create_directories(std::filesystem::path(root) / "tmp");
    g_file = make_file(root);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double lookup = reporter.cpu_ns["BM_GetPrivateProfileString"];
    const double bare = reporter.cpu_ns["BM_BareReadAndScan"];
    if (lookup > 0 && bare > 0) {
        const double ratio = lookup / bare;
        std::printf("GetPrivateProfileString / bare read and scan (CPU time): %.2f (goal <= %.1f): %s\n", ratio,
                    kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
    }
    std::filesystem::remove_all(root);
    return 0;
}
