// Edges on one input of the fake sysfs, counted by the links' epoll watcher:
// 10 000 edges (5 000 pulses) paced without waiting for the watcher, each
// level held for the benchmark's argument in microseconds (1000: edges at
// 1 kHz; 500: edges at 2 kHz).  Every rising edge must be counted.  The
// reference is the number of pulses injected; the printed ratio is counted /
// injected (goal 1.00).  Needs root and /dev/fuse.
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench_goal.hpp"
#include "fake_sysfs.hpp"
#include "gpio_link.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kEdges = 10000;
constexpr int kPulses = kEdges / 2;

// A temporary QX_ROOT with the fake sysfs mounted below it.
class FakeRoot {
public:
    FakeRoot() {
        char pattern[] = "/tmp/qx-gpio-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        setenv("QX_ROOT", pattern, 1);
        sysfs_ = std::make_unique<fake_sysfs::FakeSysfs>(root_);
    }
    ~FakeRoot() {
        sysfs_.reset();
        unsetenv("QX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    fake_sysfs::FakeSysfs& sysfs() { return *sysfs_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<fake_sysfs::FakeSysfs> sysfs_;
};

void BM_Edges(benchmark::State& state) {
    std::unique_ptr<FakeRoot> root;
    try {
        root = std::make_unique<FakeRoot>();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    IOModul modul(kInProfile);
    RawStart = 1;
    SetUpHardware(modul, nullptr, false);
    const int stop = eventfd(0, EFD_CLOEXEC);
    epoll_event marker{};
    marker.events = EPOLLIN;
    epoll_ctl(modul.epoll_fd, EPOLL_CTL_ADD, stop, &marker);
    std::thread watcher([&modul] {
        while (WatchEdges(modul.epoll_fd, 10000, false)) {
        }
    });

    const int gpio = kInProfile.inputs[0].gpio;
    const auto hold = std::chrono::microseconds(state.range(0));
    double seconds = 0;
    uint32_t counted = 0;
    for (auto _ : state) {
        const uint32_t first = modul.inputs[0].count.load();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kPulses; ++i) {
            const auto at = begin + 2 * i * hold;
            std::this_thread::sleep_until(at);
            root->sysfs().SetInput(gpio, 1);
            std::this_thread::sleep_until(at + hold);
            root->sysfs().SetInput(gpio, 0);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        root->sysfs().WaitEdgesRead(gpio, 2s);
        counted = modul.inputs[0].count.load() - first;
    }
    const uint64_t one = 1;
    (void)!write(stop, &one, sizeof one);
    watcher.join();
    close(stop);
    for (DigitalInput& input : modul.Inputs()) close(input.fd);
    close(modul.epoll_fd);

    state.counters["pulses"] = kPulses;
    state.counters["counted"] = counted;
    state.counters["edges_per_s"] = seconds > 0 ? kEdges / seconds : 0;
    std::printf("pulses counted / injected, %d edges at %.0f edges/s: %.4f (goal >= 1.00)\n", kEdges, kEdges / seconds,
                double(counted) / kPulses);
}
BENCHMARK(BM_Edges)->Arg(1000)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qx_bench::RunBenchmarks(&argc, argv) ? 0 : 1; }
