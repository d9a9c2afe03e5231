// qx_fake_sysfs: the fake GPIO and IIO sysfs as a program, for the demo.
// Mounts the tree at <root>/sys, prints every write the links make, and can
// produce pulses on inputs and hold analog values until it is stopped.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.hpp"

namespace {

// Set by the signal handler and checked by the main loop once per pass, so a stop takes effect
// only after the current pulse period or 200 ms sleep ends.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: qx_fake_sysfs --root DIR [--pulse GPIO[,GPIO...]] [--rate N] [--level GPIO=0|1]...\n"
    "                     [--analog CHANNEL=VALUE]...\n"
    "\n"
    "Mounts a fake /sys/class/gpio and /sys/bus/iio/devices/iio:device0 at DIR/sys (a FUSE\n"
    "file system; needs root and /dev/fuse), so links started with QX_ROOT=DIR work on it.\n"
    "A number written to export makes its gpioN folder; value files of inputs signal edges\n"
    "to poll and epoll as the kernel does.  Every write is printed.  Runs until SIGINT or\n"
    "SIGTERM, then unmounts.\n"
    "  --pulse GPIOS     pulse these inputs, N pulses (rising and falling edge) a second\n"
    "  --rate N          pulses per second on each --pulse input (default 1)\n"
    "  --level GPIO=V    input level at start\n"
    "  --analog CH=V     raw value of in_voltageCH_raw\n";

// Reads a comma-separated list of decimal numbers, e.g. "458,459" gives {458, 459}, and stops at
// the first place where no digits follow.
std::vector<int> Numbers(const char* list) {
    std::vector<int> numbers;
    for (const char* at = list; *at != '\0';) {
        char* end = nullptr;
        numbers.push_back(static_cast<int>(std::strtol(at, &end, 10)));
        if (end == at) break;
        at = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

// Succeeds only when both numbers around the '=' parse, e.g. "17=1" gives 17 and 1.
bool Pair(const char* text, int* first, int* second) { return std::sscanf(text, "%d=%d", first, second) == 2; }

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::vector<int> pulsed;
    double rate = 1;
    std::vector<std::pair<int, int>> levels, analog;
    // Options that take a value consume the next argument; --level and --analog count as given
    // only when that value has the GPIO=V form, otherwise the usage text goes to stderr with exit
    // code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        int a = 0, b = 0;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("qx_fake_sysfs 1.0");
            return 0;
        } else if (arg == "--root" && next != nullptr) {
            root = argv[++i];
        } else if (arg == "--pulse" && next != nullptr) {
            pulsed = Numbers(argv[++i]);
        } else if (arg == "--rate" && next != nullptr) {
            rate = std::atof(argv[++i]);
        } else if (arg == "--level" && next != nullptr && Pair(next, &a, &b)) {
            levels.emplace_back(a, b);
            ++i;
        } else if (arg == "--analog" && next != nullptr && Pair(next, &a, &b)) {
            analog.emplace_back(a, b);
            ++i;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // A root is required and the rate must be positive, because the pulse period is divided by it
    // below.
    if (root.empty() || rate <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Handlers are installed before mounting, so SIGINT or SIGTERM ends the loop normally and
    // sysfs goes out of scope, running its destructor, instead of killing the process with the
    // mount in place.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    try {
        // private_namespace is false so the mount stays visible to links started as separate
        // processes, not only to children of this one.
        fake_sysfs::FakeSysfs sysfs(root, false);
        for (const auto& [gpio, level] : levels) sysfs.SetInput(gpio, level);
        for (const auto& [channel, value] : analog) sysfs.SetAnalog(channel, value);
        std::printf("qx_fake_sysfs: mounted at %s\n", sysfs.mount_point().c_str());
        std::fflush(stdout);
        // Each pulse is high for half a period and low for the other half, e.g. rate 2 gives 0.25
        // s high and 0.25 s low.
        const auto half = std::chrono::duration<double>(0.5 / rate);
        // Cursor for WritesSince; 0 is the first write ever, so the first print shows every write
        // still kept.
        uint64_t next_write = 0;
        auto next_print = std::chrono::steady_clock::now();
        while (g_stop == 0) {
            if (pulsed.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else {
                for (int gpio : pulsed) sysfs.SetInput(gpio, 1);
                std::this_thread::sleep_for(half);
                for (int gpio : pulsed) sysfs.SetInput(gpio, 0);
                std::this_thread::sleep_for(half);
            }
            // Writes are printed at most every 200 ms; with fast pulsing they are gathered and
            // printed in batches.
            if (std::chrono::steady_clock::now() < next_print) continue;
            next_print = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            uint64_t missed = 0;
            const std::vector<std::string> writes = sysfs.WritesSince(next_write, &missed);
            // Nonzero when more writes arrived between two prints than the server keeps.
            if (missed != 0) std::printf("(%llu writes no longer kept)\n", static_cast<unsigned long long>(missed));
            for (const std::string& write : writes) std::printf("write %s\n", write.c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qx_fake_sysfs: %s\n", error.what());
        return 1;
    }
    return 0;
}
