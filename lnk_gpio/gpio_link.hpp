// What the two GPIO links share: their fixed hardware tables, the INI file,
// the block of raw-value slots, the edge watcher, the counter saver, the
// start-up and the main loop.  qx_iot2000_io and qx_iot2000_in differ only
// in their table (LinkProfile).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gpio_sysfs.hpp"
#include "qx.h"

struct InputLine {
    int32_t gpio;
    int32_t aux;  // companion line (qx_iot2000_io) or edge flag (qx_iot2000_in)
    bool edges;
};
struct OutputLine {
    int32_t gpio;
    int32_t enable;  // enable line driven to 1 at start
};
struct AnalogChannel {
    int32_t channel;
    const char* info;  // "U0", "I1", ...
};

struct LinkProfile {
    const char* program;
    const char* default_ini;
    int period_ms;         // main loop
    int export_settle_ms;  // pause between export and direction
    bool companions;       // aux is a companion line driven to 0
    bool verbose_watcher;  // the watcher prints "*" and "Event" lines
    std::span<const OutputLine> outputs;
    std::span<const InputLine> inputs;
    std::span<const AnalogChannel> analog;
    int32_t spare_output;  // driven to 0 at start, or -1

    // Slots: outputs, input states, counts, analog values.
    int32_t BlockSize() const { return static_cast<int32_t>(outputs.size() + 2 * inputs.size() + analog.size()); }
};

extern const LinkProfile kIoProfile;  // qx_iot2000_io
extern const LinkProfile kInProfile;  // qx_iot2000_in

constexpr size_t kMaxInputs = 10;
constexpr size_t kMaxAnalog = 4;
constexpr size_t kMaxOutputs = 2;

// Globals of the INI file: first slot of the block (default 0) and the
// validity of written values in seconds (default -1: never stale).
extern int32_t RawStart;
extern int32_t LifeTime;

// The attach pointers of a link.
extern VelmoSystem* MSys;
extern Rohwerte* MRoh;
extern Tags* MTag;

// The table of one link: inputs, the last analog values, the epoll instance
// and the INI file the counters go to.
struct IOModul {
    explicit IOModul(const LinkProfile& link_profile);
    IOModul(const IOModul&) = delete;
    IOModul& operator=(const IOModul&) = delete;

    std::span<DigitalInput> Inputs() { return std::span(inputs).first(profile.inputs.size()); }

    const LinkProfile& profile;
    std::array<DigitalInput, kMaxInputs> inputs;
    std::array<int32_t, kMaxAnalog> analog_last{};
    // The files every pass writes (output values) and reads (converter).
    std::array<KeptFile, kMaxOutputs> output_files;
    std::array<KeptFile, kMaxAnalog> analog_files;
    int epoll_fd = -1;
    std::string ini_file;
    bool block_ok = false;  // RawStart's block lies within the raw values
};

// Reads the "COMMON" and "CounterStart" sections (names compared by their
// beginning, without regard to case) and prints them.  Sets RawStart,
// LifeTime, and count and saved of each input found under "StartVal<n>".
// Returns the byte count of the last list read; 0 for a missing file.
int ReadKonfi(const char* file, IOModul& modul);

// True when slots first .. first + size - 1 all lie within 1 .. n_roh - 1.
bool BlockFits(int32_t first, int32_t size, int32_t n_roh);
// Checks RawStart's block against the raw-value table and, when it does not
// fit, says so on the monitor and in the log.  Sets modul.block_ok.
bool CheckBlock(IOModul& modul, const VelmoSystem* sys);

// Clears the Info of every slot of the block and writes the slot texts.
void WriteSlotTexts(const IOModul& modul, Rohwerte* roh);
// The output level a DO slot asks for: 0 for the missing value, else the
// value cut to an integer (clamped to the int range).
int SetPoint(double value);
// One pass of the main loop at time now: outputs from their slots, polled
// inputs, then states, counts and analog values with status and stamps.
// Writes nothing when the block was refused.
void LinkPass(IOModul& modul, Rohwerte* roh, uint32_t now);

// One wait of the edge watcher on the epoll instance: each woken input's
// value is read, a '1' counts a pulse.  Returns false when a stop marker (an
// event with null user data, used by tests) woke it.
bool WatchEdges(int epoll_fd, int timeout_ms, bool verbose);
// Writes every count that differs from its saved value to section
// "CounterStart", key "StartVal<n>"; returns the number written.
int SaveChangedCounters(std::span<DigitalInput> inputs, const char* ini_file);

// Start-up steps after the INI file: outputs, epoll, inputs, the two threads
// (when start_threads), spare output, slot texts.
void SetUpHardware(IOModul& modul, Rohwerte* roh, bool start_threads);

// The INI file: the profile's default, replaced by every argument that does
// not begin with '-' and is longer than one character (the last one wins).
std::string IniFileFromArguments(const LinkProfile& profile, int argc, char** argv);

// The whole program: INI file from the arguments, attach, configuration,
// hardware, and the main loop, which never ends.  Returns only when the
// attach failed (its result).
int RunLink(const LinkProfile& profile, int argc, char** argv);
