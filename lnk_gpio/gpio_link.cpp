/*
 * Drives a board's GPIO lines and analog inputs against a block of raw-value slots in the shared
 * database. RunLink reads RawStart, LifeTime and the saved counters from the INI file, checks that
 * the block fits, and sets up the lines. It then runs LinkPass every period: outputs are set from
 * their slots, and input states, edge counters and analog values are written back with a validity
 * time. Two detached threads share the static IOModul. One waits on epoll and counts input edges;
 * the other saves changed counters to the INI file every second, so counts carry over to the next
 * start.
 */
#include "gpio_link.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <string_view>
#include <thread>

// First slot of the block. At 0 it is refused by BlockFits, since slot 0 is never used.
int32_t RawStart = 0;
// Any value below 1 marks written values as valid forever; see Stamp.
int32_t LifeTime = -1;
VelmoSystem* MSys = nullptr;
Rohwerte* MRoh = nullptr;
Tags* MTag = nullptr;

namespace {

constexpr OutputLine kIoOutputs[] = {{360, 488}, {355, 487}};
constexpr InputLine kIoInputs[] = {
    {458, 492, true}, {457, 491, true}, {459, 490, true}, {363, 489, true}, {345, 484, true}};
constexpr AnalogChannel kIoAnalog[] = {{0, "U0"}, {2, "U1"}, {1, "I0"}, {3, "I1"}};
// Inputs whose third value is false are polled in each LinkPass. The others are counted by the
// watcher thread.
constexpr InputLine kInInputs[] = {{6, 1, true}, {0, 1, true},  {1, 1, true}, {38, 0, false}, {40, 0, false},
                                   {4, 1, true}, {10, 1, true}, {5, 1, true}, {15, 1, true},  {7, 1, true}};

static_assert(std::size(kIoOutputs) <= kMaxOutputs && std::size(kIoAnalog) <= kMaxAnalog);
static_assert(std::size(kIoInputs) <= kMaxInputs && std::size(kInInputs) <= kMaxInputs);

constexpr int kWatchTimeoutMs = 10000;
constexpr int kListSize = 1000;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The entries of a zero-separated list as read into a buffer of kListSize.
template <typename Visit>
void ForEachEntry(const char* list, Visit visit) {
    // Stops at the first empty entry, which ends a profile list, or at the end of the buffer.
    for (const char* at = list; at < list + kListSize && *at != '\0'; at += std::strlen(at) + 1) visit(at);
}

void Stamp(Rohwerte& slot, uint32_t now) {
    slot.Status = 0;
    slot.WriteTime = now;
    slot.ValidUntil = LifeTime >= 1 ? now + static_cast<uint32_t>(LifeTime) : QX_VALID_FOREVER;
}

void SetInfo(Rohwerte& slot, const char* text) {
    std::memset(slot.Info, 0, sizeof slot.Info);
    // The text is cut so that Info always keeps at least one zero byte.
    std::memcpy(slot.Info, text, std::min(std::strlen(text), sizeof slot.Info - 1));
}

}  // namespace

const LinkProfile kIoProfile = {
    "qx_iot2000_io", "./qx_iot2000_io.ini", 250, 50, true, true, kIoOutputs, kIoInputs, kIoAnalog, 8};
// With no outputs, no analog channels and spare output -1, this profile's block holds only ten
// input states and ten counter slots.
const LinkProfile kInProfile = {"qx_iot2000_in", "./qx_iot2000_in.ini", 200, 0, false, false, {}, kInInputs, {}, -1};

IOModul::IOModul(const LinkProfile& link_profile) : profile(link_profile) {
    // Each input keeps its position as index. The index names its StartVal key and its DI and CNT
    // slot texts.
    for (size_t i = 0; i < profile.inputs.size(); ++i) {
        inputs[i].gpio = profile.inputs[i].gpio;
        inputs[i].aux = profile.inputs[i].aux;
        inputs[i].edges = profile.inputs[i].edges;
        inputs[i].index = static_cast<int32_t>(i);
    }
}

int ReadKonfi(const char* file, IOModul& modul) {
    char names[kListSize];
    char entries[kListSize];
    // The return value is that of the last profile read: the section list, or the last section
    // fetched.
    int result = GetPrivateProfileSectionNames(names, kListSize, file);
    ForEachEntry(names, [&](const char* section) {
        const bool common = StartsWithNoCase(section, "COMMON");
        if (!common && !StartsWithNoCase(section, "CounterStart")) return;
        ux_print_moni("<<%s>>\n", section);
        result = GetPrivateProfileSection(section, entries, kListSize, file);
        ForEachEntry(entries, [&](const char* entry) {
            ux_print_moni("\t[[%s]]\n", entry);
            if (common) {
                // 9 is the length of both "RawStart=" and "LifeTime=".
                if (StartsWithNoCase(entry, "RawStart=")) RawStart = std::atoi(entry + 9);
                if (StartsWithNoCase(entry, "LifeTime=")) LifeTime = std::atoi(entry + 9);
                return;
            }
            for (DigitalInput& input : modul.Inputs()) {
                char key[24];
                // The trailing '=' keeps "StartVal1=" from matching an entry for StartVal10.
                std::snprintf(key, sizeof key, "StartVal%d=", input.index);
                if (!StartsWithNoCase(entry, key)) continue;
                const auto start = static_cast<uint32_t>(std::atol(entry + std::strlen(key)));
                input.count.store(start, std::memory_order_relaxed);
                // saved takes the same value, so the saver thread does not write back a counter
                // that was just read.
                input.saved.store(start, std::memory_order_relaxed);
            }
        });
    });
    return result;
}

bool BlockFits(int32_t first, int32_t size, int32_t n_roh) {
    // The table never holds more than QX_ROH_RECORDS slots, whatever n_roh says.
    const int64_t end = std::min<int64_t>(n_roh, QX_ROH_RECORDS);
    // Slot 0 is excluded and the last usable slot is end − 1. RawStart 100 with 16 slots and n_roh
    // 200 ends at 115 and fits.
    return first >= 1 && size > 0 && int64_t{first} + size - 1 <= end - 1;
}

bool CheckBlock(IOModul& modul, const VelmoSystem* sys) {
    const int32_t size = modul.profile.BlockSize();
    const int32_t n_roh = sys != nullptr ? sys->n_roh : 0;
    // block_ok gates every later write to roh, so a refused RawStart leaves the database
    // untouched.
    modul.block_ok = BlockFits(RawStart, size, n_roh);
    if (!modul.block_ok) {
        const int64_t last = int64_t{RawStart} + size - 1;
        ux_print_moni(
            "ERR: RawStart=%d: Rohwerte %d..%lld liegen nicht in 1..%d, es werden keine Rohwerte geschrieben\n",
            RawStart, RawStart, static_cast<long long>(last), n_roh - 1);
        writeMsg(&rMsq, PMS_ERROR, 0, "%s: RawStart=%d: Rohwerte %d..%lld liegen nicht in 1..%d, keine Rohwerte",
                 modul.profile.program, RawStart, RawStart, static_cast<long long>(last), n_roh - 1);
    }
    return modul.block_ok;
}

void WriteSlotTexts(const IOModul& modul, Rohwerte* roh) {
    if (!modul.block_ok || roh == nullptr) return;
    const LinkProfile& profile = modul.profile;
    // Clears the whole block first, so no text from an earlier layout remains.
    for (int32_t k = 0; k < profile.BlockSize(); ++k) std::memset(roh[RawStart + k].Info, 0, sizeof roh->Info);
    // Slots run in this order: outputs, input states, counters, analog channels. The io profile
    // fills 2 + 5 + 5 + 4 = 16 slots from RawStart on.
    int32_t slot = RawStart;
    char text[16];
    for (size_t k = 0; k < profile.outputs.size(); ++k) {
        std::snprintf(text, sizeof text, "DO%zu", k);
        SetInfo(roh[slot++], text);
    }
    for (size_t k = 0; k < profile.inputs.size(); ++k) {
        std::snprintf(text, sizeof text, "DI%zu", k);
        SetInfo(roh[slot++], text);
    }
    for (size_t k = 0; k < profile.inputs.size(); ++k) {
        std::snprintf(text, sizeof text, profile.inputs[k].edges ? "CNT%zu" : "!!NOIRQ%zu", k);
        SetInfo(roh[slot++], text);
    }
    for (const AnalogChannel& channel : profile.analog) SetInfo(roh[slot++], channel.info);
}

int SetPoint(double value) {
    if (IsNan(value)) return 0;
    // Cutting a value beyond the int range would be undefined; such a value
    // still asks for the output on.
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

void LinkPass(IOModul& modul, Rohwerte* roh, uint32_t now) {
    if (!modul.block_ok || roh == nullptr) return;
    const LinkProfile& profile = modul.profile;
    const auto inputs = modul.Inputs();
    const size_t n_out = profile.outputs.size();
    const size_t n_in = inputs.size();
    auto slot = [&](size_t offset) -> Rohwerte& { return roh[RawStart + static_cast<int32_t>(offset)]; };

    // Output slots are read as set points, so whatever writes their Ist switches the lines. The
    // cast cuts fractions toward zero, so 0.9 gives 0.
    for (size_t k = 0; k < n_out; ++k) gpio_set(modul.output_files[k], profile.outputs[k].gpio, SetPoint(slot(k).Ist));
    for (DigitalInput& input : inputs)
        if (!input.edges) gpio_get(&input);

    for (size_t k = 0; k < n_in; ++k) {
        Rohwerte& di = slot(n_out + k);
        di.Ist = inputs[k].state.load(std::memory_order_relaxed);
        Stamp(di, now);
    }
    for (size_t k = 0; k < n_in; ++k) {
        if (!inputs[k].edges) continue;  // keeps its "!!NOIRQ" text, never written
        Rohwerte& cnt = slot(n_out + n_in + k);
        cnt.Ist = inputs[k].count.load(std::memory_order_relaxed);
        Stamp(cnt, now);
    }
    for (size_t k = 0; k < profile.analog.size(); ++k) {
        int32_t value = modul.analog_last[k];
        // When iio_get fails, the last good reading is written again with a fresh stamp.
        if (iio_get(modul.analog_files[k], profile.analog[k].channel, &value) == 0) modul.analog_last[k] = value;
        Rohwerte& analog = slot(n_out + 2 * n_in + k);
        analog.Ist = modul.analog_last[k];
        Stamp(analog, now);
    }
    // Output slots are stamped last, after their values have been applied.
    for (size_t k = 0; k < n_out; ++k) Stamp(slot(k), now);
}

bool WatchEdges(int epoll_fd, int timeout_ms, bool verbose) {
    epoll_event events[128];
    const int n = epoll_wait(epoll_fd, events, 128, timeout_ms);
    if (n <= 0) {
        if (verbose) ux_print_moni("*\n");
        // A broken epoll instance would fail at once, every time: wait as a
        // time-out would instead of spinning.
        if (n < 0 && errno != EINTR) Sleep(timeout_ms);
        // A time-out or error counts as nothing having happened, and the caller goes on.
        return true;
    }
    bool go_on = true;
    for (int i = 0; i < n; ++i) {
        auto* input = static_cast<DigitalInput*>(events[i].data.ptr);
        // An event without an input pointer makes the result false once the other events are
        // handled.
        if (input == nullptr) {
            go_on = false;
            continue;
        }
        char c = 0;
        // Rewinds the value file so each read returns the current level instead of end of file.
        lseek(input->fd, 0, SEEK_SET);
        if (read(input->fd, &c, 1) != 1) continue;  // nothing read: nothing known
        uint32_t count = input->count.load(std::memory_order_relaxed);
        // Only a read of '1' counts. With both edges watched, a counter advances once per rising
        // pulse.
        if (c == '1') {
            count = input->count.fetch_add(1, std::memory_order_relaxed) + 1;
            input->state.store(1, std::memory_order_relaxed);
        } else {
            input->state.store(0, std::memory_order_relaxed);
        }
        if (verbose) ux_print_moni("Event %d = %c %lu\n", input->index, c, static_cast<unsigned long>(count));
    }
    return go_on;
}

int SaveChangedCounters(std::span<DigitalInput> inputs, const char* ini_file) {
    int written = 0;
    for (DigitalInput& input : inputs) {
        if (!input.edges) continue;
        const uint32_t count = input.count.load(std::memory_order_relaxed);
        if (count == input.saved.load(std::memory_order_relaxed)) continue;
        // saved moves before the write. A count that arrives meanwhile still differs from it and
        // is saved next time.
        input.saved.store(count, std::memory_order_relaxed);
        char key[24];
        char value[24];
        std::snprintf(key, sizeof key, "StartVal%d", input.index);
        std::snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(count));
        // Stored as StartValN in section CounterStart, the key ReadKonfi reads at start.
        WritePrivateProfileString("CounterStart", key, value, ini_file);
        ++written;
    }
    return written;
}

namespace {

[[noreturn]] void CounterVal(const char* name, IOModul* modul) {
    ux_print_moni("thread %s startet\n", name);
    for (;;) {
        // The file lags the live counters by up to a second.
        Sleep(1000);
        SaveChangedCounters(modul->Inputs(), modul->ini_file.c_str());
    }
}

[[noreturn]] void DIwatcher(const char* name, IOModul* modul) {
    ux_print_moni("thread %s startet\n", name);
    for (;;) WatchEdges(modul->epoll_fd, kWatchTimeoutMs, modul->profile.verbose_watcher);
}

}  // namespace

void SetUpHardware(IOModul& modul, Rohwerte* roh, bool start_threads) {
    const LinkProfile& profile = modul.profile;
    const int settle = profile.export_settle_ms;
    for (const OutputLine& output : profile.outputs) {
        gpio_export(output.gpio, 1, settle);
        gpio_export(output.enable, 1, settle);
        gpio_set(output.enable, 1);
    }
    // The epoll instance must exist before the inputs register and before the watcher thread waits
    // on it.
    modul.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    for (DigitalInput& input : modul.Inputs()) {
        gpio_export(input.gpio, 0, settle);
        if (profile.companions) {
            gpio_export(input.aux, 1, settle);
            gpio_set(input.aux, 0);
        }
        // Only edge inputs get an edge setting and are registered with epoll.
        if (input.edges) gpio_set_edge(input.gpio, "both");
        // Edge-triggered: on a board the value file reports an edge as
        // EPOLLERR|EPOLLPRI, and EPOLLERR is always reported.
        input.event.events = EPOLLET;
        // The watcher finds the input through data.ptr, so the inputs must stay in place while the
        // thread runs.
        input.event.data.ptr = &input;
        gpio_open_event(&input);
        if (input.edges && epoll_ctl(modul.epoll_fd, EPOLL_CTL_ADD, input.fd, &input.event) != 0)
            ux_print_moni("ERR: epoll Register DI%d\n", input.index);
    }
    if (start_threads) {
        // The threads start only after every input is registered. They keep a pointer to modul.
        std::thread(CounterVal, "DI-Startval Counter", &modul).detach();
        std::thread(DIwatcher, "DI-watcher", &modul).detach();
    }
    // A negative spare_output means the profile has no spare line.
    if (profile.spare_output >= 0) {
        gpio_export(profile.spare_output, 1, settle);
        gpio_set(profile.spare_output, 0);
    }
    WriteSlotTexts(modul, roh);
}

std::string IniFileFromArguments(const LinkProfile& profile, int argc, char** argv) {
    std::string file = profile.default_ini;
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && argv[i][0] != '-' && std::strlen(argv[i]) > 1) file = argv[i];
    return file;
}

int RunLink(const LinkProfile& profile, int argc, char** argv) {
    static IOModul modul(profile);  // the threads use it for the life of the process
    modul.ini_file = IniFileFromArguments(profile, argc, argv);

    char directory[200] = {};
    const int attached = QXInit(argc, argv, static_cast<int>(sizeof directory), directory, &MSys, &MRoh, &MTag);
    if (attached <= 0) return attached;

    // The INI file is read before CheckBlock because RawStart comes from it.
    ReadKonfi(modul.ini_file.c_str(), modul);
    ux_print_moni("RawStart=%ld\n", static_cast<long>(RawStart));
    CheckBlock(modul, MSys);
    SetUpHardware(modul, MRoh, true);
    for (;;) {
        // Seconds since the epoch, cut to 32 bits for WriteTime and ValidUntil.
        LinkPass(modul, MRoh, static_cast<uint32_t>(std::time(nullptr)));
        Sleep(profile.period_ms);
    }
}
