// One polling pass of the M-Bus link over ten meters answering recorded
// telegrams on the simulated bus, which paces every byte at 2400 bit/s (11
// bits a byte) and waits a configured answer delay before each answer.  The
// reference, measured in the same pass from the bus's own counters, is the
// wire time of every frame sent and received plus the answer delays spent.
// Goals: a pass takes at most 1.1 times the reference (the link adds no time
// of its own), and the polling thread's CPU time is under 1 % of its wall
// time (no busy waiting).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.hpp"
#include "mbus_konfi.hpp"
#include "mbus_poll.hpp"
#include "mbus_sim.hpp"
#include "qx.h"
#include "ser_ux.hpp"

namespace {

constexpr int kBaud = 2400;
constexpr int kDelayMs = 20;
constexpr int kMeters = 10;

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Setup {
    std::unique_ptr<mbus_sim::Bus> bus;
    std::thread serving;
    VelmoSystem system{};
    std::vector<Rohwerte> slots = std::vector<Rohwerte>(QX_ROH_RECORDS);
    bool ready = false;

    Setup() {
        mbus_sim::BusConfig config;
        config.baud = kBaud;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(QX_MBUS_FRAMES_DIR))
            if (entry.path().extension() == ".hex") files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        if (files.size() < kMeters) {
            std::fprintf(stderr, "fewer than %d recorded answers in %s\n", kMeters, QX_MBUS_FRAMES_DIR);
            return;
        }
        std::set<uint32_t> ids;
        for (int i = 0; i < kMeters; ++i) {
            mbus_sim::MeterConfig meter;
            std::string error;
            // Every other meter is reached by its secondary address (when unique).
            const std::string settings = "name=m" + std::to_string(i) + ",address=" + std::to_string(i + 1) +
                                         ",delay=" + std::to_string(kDelayMs) + ",answer=" + files[size_t(i)];
            if (!mbus_sim::ParseMeterSettings(settings, "", meter, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return;
            }
            const bool secondary = i % 2 == 1 && ids.insert(meter.id).second;
            MBUSDev& dev = MBusKonfig.Dev[i];
            std::snprintf(dev.Typ, sizeof dev.Typ, "m%d", i);
            dev.Roh = 1 + 10 * i;
            dev.PAdr = secondary ? 253 : static_cast<unsigned char>(i + 1);
            dev.SecAdr = meter.id;
            dev.ValIdx = -5;
            dev.Faktor = 1.0;
            if (secondary) meter.address = -1;
            config.meters.push_back(meter);
        }
        bus = std::make_unique<mbus_sim::Bus>(config);
        std::string error;
        if (!bus->Open(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        serving = std::thread([this] { bus->Run([](const std::string&) {}); });

        system.n_roh = QX_N_ROH;
        MSys = &system;
        MRoh = mmfRoh = slots.data();
        std::snprintf(MBusKonfig.Com, sizeof MBusKonfig.Com, "%s", bus->device().c_str());
        MBusKonfig.Echo = 0;
        MBusKonfig.Baud = kBaud;
        MBusKonfig.AnzDev = kMeters;
        MBusKonfig.TimeOut = 60;
        Debug = 0;
        MBusOpenLine(kMBusPort);
        ready = true;
    }
    ~Setup() {
        ComReset(kMBusPort);
        if (bus != nullptr) bus->RequestStop();
        if (serving.joinable()) serving.join();
    }
};

Setup& Fixture() {
    static Setup setup;
    return setup;
}

double g_pass_s = 0, g_reference_s = 0, g_cpu_s = 0;

void BM_PollingPassOfTenMeters(benchmark::State& state) {
    Setup& s = Fixture();
    if (!s.ready) {
        state.SkipWithError("no simulated bus");
        return;
    }
    // Let the release sent at the open pass the line first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double bytes = 0, delays_ms = 0;
    for (auto _ : state) {
        const uint64_t received = s.bus->counters.received, sent = s.bus->counters.sent;
        const uint64_t delay = s.bus->counters.delay_ms;
        const double cpu = ThreadCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        const int delivered = MBusPollPass(kMBusPort);
        g_pass_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        g_cpu_s += ThreadCpuSeconds() - cpu;
        bytes += double(s.bus->counters.received - received + s.bus->counters.sent - sent);
        delays_ms += double(s.bus->counters.delay_ms - delay);
        if (delivered != kMeters) state.SkipWithError("a meter delivered nothing");
    }
    g_reference_s = bytes * 11.0 / kBaud + delays_ms / 1000.0;
    state.counters["bytes/pass"] = bytes / double(state.iterations());
    state.counters["wire+delay_s/pass"] = g_reference_s / double(state.iterations());
}
BENCHMARK(BM_PollingPassOfTenMeters)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!qx_bench::RunBenchmarks(&argc, argv)) return 1;
    qx_bench::PrintRatio("M-Bus polling pass / (wire time + answer delays)", g_pass_s, g_reference_s, 1.1);
    qx_bench::PrintRatio("M-Bus link CPU time / wall time of the passes", g_cpu_s, g_pass_s, 0.01);
    if (g_pass_s > 0)
        std::printf("M-Bus link CPU time %.1f ms in %.2f s of passes (%.3f %%)\n", g_cpu_s * 1e3, g_pass_s,
                    100.0 * g_cpu_s / g_pass_s);
    return 0;
}
