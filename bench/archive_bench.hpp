// Shared pieces of the archive benchmarks: a temporary archive directory
// with its system record, and the bare row read and write the writers are
// measured against.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_goal.hpp"
#include "qx.h"

namespace archive_bench {

inline constexpr int kTags = 4096;

struct ArchiveDir {
    std::filesystem::path dir;
    VelmoSystem sys{};

    ArchiveDir() {
        char pattern[] = "/tmp/qx-archive-bench-XXXXXX";
        dir = mkdtemp(pattern);
        sys.inter = 900;
        sys.stoer_takt = 60;
        std::snprintf(sys.dir_archiv, sizeof sys.dir_archiv, "%s", dir.c_str());
    }
    ~ArchiveDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// One pread and one pwrite of a row of kTags values per iteration, at the
// offset row_at(iteration) of the file; nanoseconds per iteration.
template <typename RowAt>
double BareRowReadWrite(benchmark::State& state, const std::string& path, RowAt row_at) {
    const int fd = open(path.c_str(), O_RDWR);
    std::vector<char> row(size_t(kTags) * 8);
    int i = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const off_t pos = row_at(i++);
        if (pread(fd, row.data(), row.size(), pos) != ssize_t(row.size())) state.SkipWithError("pread");
        row[0] ^= 1;
        if (pwrite(fd, row.data(), row.size(), pos) != ssize_t(row.size())) state.SkipWithError("pwrite");
    }
    const double ns = qx_bench::NanosPerIteration(begin, state);
    close(fd);
    return ns;
}

}  // namespace archive_bench
