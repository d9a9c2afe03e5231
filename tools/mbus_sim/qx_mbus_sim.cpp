// qx_mbus_sim: a simulated M-Bus with meters on a pseudo-terminal pair.
#include "mbus_sim.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed whole to standard output on --help or -h, which then ends the program with status 0
// before anything is parsed or opened.
const char kHelp[] =
    "Usage: qx_mbus_sim [--config FILE] [--link PATH] [--baud N] [--fifo N] [--echo] [--meter SETTINGS]...\n"
    "\n"
    "A simulated M-Bus for tests and the demo: meters behind a pseudo-terminal pair.\n"
    "The bus master (qx_lnk_MBus, COM=) opens the slave device; its path is printed\n"
    "as the first line \"PTY <path>\" and, with --link, a symlink PATH points to it.\n"
    "\n"
    "The meters answer SND_NKE (10 40 A CS 16) with E5, a selection by secondary\n"
    "address (68 0B 0B 68 53 FD 52 ID ID ID ID MM MM VV MD CS 16, F nibbles and FF\n"
    "bytes as wildcards) with E5, and REQ_UD2 (10 5B/7B A CS 16) to their primary\n"
    "address or, after a selection, to 253 with their answer.  Frames with a wrong\n"
    "checksum get no answer.  SND_NKE to 253 releases the selected meter.\n"
    "\n"
    "Options:\n"
    "  --config FILE  settings file (below); SIGHUP rereads it (the device stays)\n"
    "  --link PATH    make PATH a symlink to the slave device (removed at the end)\n"
    "  --baud N       pace the bytes at N bit/s, 11 bits a byte (default 2400; 0: no\n"
    "                 pacing).  A request's bytes count as arrived when their time on\n"
    "                 the line has passed; answers start after that plus the delay.\n"
    "  --fifo N       receive trigger level of the master's UART (1..64, default 1):\n"
    "                 the bytes are handed over in groups of N, the rest after 4\n"
    "                 quiet byte times, as from a 16550-style receive FIFO\n"
    "  --echo         return every byte the master sends (two-wire converter)\n"
    "  --meter SETTINGS   one meter, SETTINGS as key=value pairs separated by commas\n"
    "  --help, --version\n"
    "\n"
    "Meter keys (in SETTINGS or a [meter] section):\n"
    "  name=TEXT        shown in the event lines (default meter<n>)\n"
    "  address=N        primary address 0..250, or none (selection only)\n"
    "  id=DIGITS        identification number, 8 digits (secondary address)\n"
    "  manufacturer=ABC, version=N, medium=N   the rest of the secondary address\n"
    "  answer=FILE.hex  a recorded answer: the long frame as hexadecimal bytes (its\n"
    "                   id, manufacturer, version and medium are the meter's unless\n"
    "                   given); relative paths in FILE are taken from its folder\n"
    "  answer=built     (default) a built answer whose values change with every\n"
    "                   answer n: energy 04 06 (kWh) 1000*(k+1)+n, volume 04 13 (l)\n"
    "                   5000*(k+1)+7n, flow 02 5A (0.1 C) 600+3n%200, return 02 5E\n"
    "                   400+2n%150, power 04 2B (W) 1000+25*(n%40), date 04 6D; k is\n"
    "                   the meter's position from 0\n"
    "  delay=MS         answer delay after the end of a request (default 0)\n"
    "  mode=normal|silent|badsum|broken|e5   silent answers nothing, badsum sends a\n"
    "                   wrong checksum, broken cuts the answer after half its bytes,\n"
    "                   e5 answers REQ_UD2 with a lone E5\n"
    "  status=N         status byte forced into the answer (0x04, 0x08, 0x10 errors)\n"
    "\n"
    "Settings file:\n"
    "  [bus]\n"
    "  baud = 2400\n"
    "  echo = 1\n"
    "  fifo = 8\n"
    "  link = /tmp/ttyMBUS\n"
    "  [meter]\n"
    "  name = heat\n"
    "  address = 5\n"
    "  id = 12345678\n"
    "  answer = heat.hex\n"
    "  delay = 30\n"
    "Command-line options override the file's [bus] keys; --meter meters follow\n"
    "the file's.\n"
    "\n"
    "Output: one line per event on standard output (PTY, SELECT, NKE, REQ_UD2,\n"
    "RSP <name> <n> [values of a built answer in Wh, m3, C, C, W], RX ...).\n"
    "SIGTERM or SIGINT ends it.  Reads no environment variables.\n";

// Points at the bus only from just before the handlers are installed until Run returns, so
// OnSignal ignores a signal outside that span.
mbus_sim::Bus* g_bus = nullptr;

// SIGHUP asks for a reload; SIGTERM and SIGINT, the other two signals installed, ask for a stop.
void OnSignal(int signal_number) {
    if (g_bus == nullptr) return;
    if (signal_number == SIGHUP) g_bus->RequestReload();
    else g_bus->RequestStop();
}

// Keeps the command line as text, not as a parsed configuration, so every reload can read the file
// again and lay the same options over it.
struct Options {
    std::string config_file;
    // Bus options in command-line order; Load applies them after the file, so they override its
    // [bus] keys.
    std::vector<std::pair<std::string, std::string>> bus_keys;
    std::vector<std::string> meter_settings;
};

// Settings from the file (when given) with the command line on top.
bool Load(const Options& options, mbus_sim::BusConfig& config, std::string& error) {
    // The file comes first and is skipped when no --config was given; a parse error there ends
    // Load before any option is applied.
    if (!options.config_file.empty() && !mbus_sim::ParseConfigFile(options.config_file, config, error)) return false;
    for (const auto& [key, value] : options.bus_keys)
        if (!mbus_sim::ParseBusKey(key, value, config, error)) return false;
    for (const std::string& settings : options.meter_settings) {
        mbus_sim::MeterConfig meter;
        // A --meter string comes from no file, so there is no folder to resolve a relative answer
        // path against and the base is empty.
        if (!mbus_sim::ParseMeterSettings(settings, "", meter, error)) {
            // Prefixing the setting tells the user which of several --meter options failed.
            error = "--meter " + settings + ": " + error;
            return false;
        }
        // Unnamed meters are numbered from 1 after all meters already present: with two from the
        // file, the first unnamed --meter becomes meter3.
        if (meter.name.empty()) meter.name = "meter" + std::to_string(config.meters.size() + 1);
        config.meters.push_back(std::move(meter));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i past it; false when the
        // option is last, which main turns into exit status 2.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qx_mbus_sim: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("qx_mbus_sim 1.0");
            return 0;
        } else if (arg == "--config") {
            if (!value(options.config_file)) return 2;
        } else if (arg == "--link" || arg == "--baud" || arg == "--fifo") {
            if (!value(v)) return 2;
            // Stripping the leading dashes turns --baud into the key baud, the same name a [bus]
            // line uses.
            options.bus_keys.emplace_back(arg.substr(2), v);
        } else if (arg == "--echo") {
            // --echo takes no value, so it is recorded as echo=1.
            options.bus_keys.emplace_back("echo", "1");
        } else if (arg == "--meter") {
            if (!value(v)) return 2;
            options.meter_settings.push_back(v);
        } else {
            std::fprintf(stderr, "qx_mbus_sim: unknown argument %s (see --help)\n", arg.c_str());
            return 2;
        }
    }

    mbus_sim::BusConfig config;
    std::string error;
    if (!Load(options, config, error)) {
        std::fprintf(stderr, "qx_mbus_sim: %s\n", error.c_str());
        return 2;
    }
    // Line buffering makes each event line reach a reader on a pipe as soon as it is printed, the
    // PTY line included.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    mbus_sim::Bus bus(config);
    if (!bus.Open(error)) {
        std::fprintf(stderr, "qx_mbus_sim: %s\n", error.c_str());
        return 1;
    }
    // Captures options by reference; options outlives Run, which is the only place this is called.
    // A failed reload is reported and returns false.
    bus.reload = [&options](mbus_sim::BusConfig& next) {
        std::string reload_error;
        if (Load(options, next, reload_error)) return true;
        std::fprintf(stderr, "qx_mbus_sim: %s\n", reload_error.c_str());
        return false;
    };
    g_bus = &bus;
    // No flags are set, so the handler only records a request in the bus and does nothing unsafe
    // inside the signal.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGHUP, SIGTERM, SIGINT}) sigaction(s, &action, nullptr);

    // The device path comes first, as the help promises, so a caller can read one line and then
    // open the slave side.
    std::printf("PTY %s\n", bus.device().c_str());
    for (const auto& m : config.meters)
        std::printf("METER %s address=%d id=%08X\n", m.name.c_str(), m.address, static_cast<unsigned>(m.id));
    // Blocks until a stop is requested; every event line goes to standard output.
    bus.Run([](const std::string& line) { std::printf("%s\n", line.c_str()); });
    // Cleared before bus is destroyed at the end of main, so a late signal no longer reaches it.
    g_bus = nullptr;
    return 0;
}
