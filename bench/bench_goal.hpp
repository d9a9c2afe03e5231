// Pieces every goal benchmark shares: the mean wall time per iteration of a
// timed loop, the run of the registered benchmarks, the printed ratio of a
// measurement to the reference measured in the same run, and quiet monitor
// output while a benchmark runs.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace qx_bench {

// Nanoseconds per iteration of the loop over state that began at begin.
inline double NanosPerIteration(std::chrono::steady_clock::time_point begin, const benchmark::State& state) {
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

// Runs the registered benchmarks as Google Benchmark's own main does; false
// when the command line holds arguments it does not know.
inline bool RunBenchmarks(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// Prints "<what>: <ours / reference> (goal <= <goal>)" once both were measured.
inline void PrintRatio(const char* what, double ours, double reference, double goal) {
    if (ours > 0 && reference > 0) std::printf("%s: %.2f (goal <= %.2f)\n", what, ours / reference, goal);
}

// Standard output goes to /dev/null while the object lives, so the monitor
// lines of the code measured keep the table readable.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace qx_bench
