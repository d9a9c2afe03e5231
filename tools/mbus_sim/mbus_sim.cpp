// The simulated bus: a line model on the master side of a pseudo-terminal
// pair and meters that answer the link-layer telegrams a bus master sends.
#include "mbus_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mbus_sim {

namespace {

// Single-character acknowledgement, sent instead of a frame.
constexpr uint8_t kAck = 0xE5;
// Special addresses in requests: 253 addresses the meters chosen by the last selection, 254 is
// answered by the first configured meter whatever its address, and 255 is a broadcast that nobody
// answers.
constexpr int kAddressSelected = 253;
constexpr int kAddressTest = 254;
constexpr int kAddressBroadcast = 255;
// A frame whose bytes stop for this long is abandoned by the meters.
constexpr auto kInterFrameGap = std::chrono::milliseconds(100);

// Also strips a trailing '\r', so configuration files with CRLF line ends parse the same.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Base 0 lets values be written as "0x10" (16) or "010" (8, octal) as well as decimal; any
// trailing text, an overflow or a value outside low..high fails without touching out.
bool ParseNumber(std::string_view text, long low, long high, long& out) {
    const std::string copy(Trim(text));
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Space-separated upper-case pairs for log lines, e.g. {0x68, 0x03} gives "68 03".
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[4];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

// Appends the low count bytes of value, lowest first, e.g. 0x1234 with count 2 appends 34 12.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Fills the parts of the meter a recorded answer carries and the
// configuration did not name.
void TakeIdentityFromTelegram(MeterConfig& meter, bool manufacturer_given, bool version_given, bool medium_given) {
    // In a long answer, 68 L L 68 C A CI occupy bytes 0..6, then come the identification number
    // (7..10, lowest byte first), manufacturer (11..12), version (13) and medium (14); shorter
    // telegrams leave the meter unchanged.
    const auto& t = meter.telegram;
    if (t.size() < 19) return;
    if (!meter.id_given)
        meter.id = static_cast<uint32_t>(t[7]) | static_cast<uint32_t>(t[8]) << 8 | static_cast<uint32_t>(t[9]) << 16 |
                   static_cast<uint32_t>(t[10]) << 24;
    if (!manufacturer_given) meter.manufacturer = static_cast<uint16_t>(t[11] | t[12] << 8);
    if (!version_given) meter.version = t[13];
    if (!medium_given) meter.medium = t[14];
}

// Checks only the framing: the length byte is repeated and the frame is exactly L + 6 bytes (L = 3
// gives 9); the checksum and stop byte are not examined.
bool CheckTelegram(const std::vector<uint8_t>& t, std::string& error) {
    if (t.size() < 9 || t[0] != 0x68 || t[3] != 0x68 || t[1] != t[2] || t.size() != static_cast<size_t>(t[1]) + 6u) {
        error = "not one long frame (68 L L 68 ... CS 16)";
        return false;
    }
    return true;
}

}  // namespace

// Sum of the bytes modulo 256, e.g. 0x5B + 0xFE gives 0x59.
uint8_t Checksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// Expects whitespace-separated two-digit hex tokens such as "68 03 03 68"; any other token rejects
// the whole file, and since bytes is cleared first it may then hold a partial read.
bool ReadHexFile(const std::string& file, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    bytes.clear();
    std::string token;
    while (in >> token) {
        if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
            !std::isxdigit(static_cast<unsigned char>(token[1]))) {
            error = file + ": not a hexadecimal byte: " + token;
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
    }
    if (bytes.empty()) {
        error = file + ": no bytes";
        return false;
    }
    return true;
}

// Keys are case-insensitive; baud 0 makes ByteTime zero, so bytes are delivered with no line-speed
// pacing.
bool ParseBusKey(std::string_view key, std::string_view value, BusConfig& config, std::string& error) {
    const std::string k = Lower(Trim(key));
    long number = 0;
    if (k == "baud") {
        if (!ParseNumber(value, 0, 10000000, number)) {
            error = "baud: a speed in bit/s, 0 for no pacing";
            return false;
        }
        config.baud = static_cast<int>(number);
    } else if (k == "echo") {
        if (!ParseNumber(value, 0, 1, number)) {
            error = "echo: 0 or 1";
            return false;
        }
        config.echo = number == 1;
    } else if (k == "fifo") {
        // The receive trigger level Handover uses to decide when queued bytes reach the master in
        // one read.
        if (!ParseNumber(value, 1, kFifoMax, number)) {
            error = "fifo: the receive trigger level in bytes, 1 to " + std::to_string(kFifoMax);
            return false;
        }
        config.fifo = static_cast<int>(number);
    } else if (k == "link") {
        config.link = std::string(Trim(value));
    } else {
        error = "unknown bus key: " + k;
        return false;
    }
    return true;
}

// Takes comma-separated key=value entries; empty entries are skipped, and a later entry for the
// same key overrides an earlier one, except that each answer entry reloads the telegram.
bool ParseMeterSettings(std::string_view settings, const std::string& base, MeterConfig& meter, std::string& error) {
    // Identity fields named explicitly are remembered here so the answer file, applied only at the
    // end, fills in just the rest, wherever the answer entry appears in the list.
    bool manufacturer_given = false, version_given = false, medium_given = false;
    while (!settings.empty()) {
        const size_t comma = settings.find(',');
        const std::string_view entry = Trim(settings.substr(0, comma));
        settings = comma == std::string_view::npos ? std::string_view{} : settings.substr(comma + 1);
        if (entry.empty()) continue;
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            error = "meter entry without '=': " + std::string(entry);
            return false;
        }
        const std::string key = Lower(Trim(entry.substr(0, eq)));
        const std::string_view value = Trim(entry.substr(eq + 1));
        long number = 0;
        if (key == "name") {
            meter.name = std::string(value);
        } else if (key == "address") {
            // A meter without a primary address (-1) is reachable only by selection or the test
            // address; ParseNumber also accepts -1 written as a number.
            if (Lower(value) == "none") {
                meter.address = -1;
            } else if (ParseNumber(value, -1, 250, number)) {
                meter.address = static_cast<int>(number);
            } else {
                error = "address: 0..250 or none";
                return false;
            }
        } else if (key == "id") {
            const std::string digits(value);
            char* end = nullptr;
            // The id is hexadecimal, e.g. "12345678" gives 0x12345678.
            const unsigned long id = std::strtoul(digits.c_str(), &end, 16);
            if (digits.empty() || digits.size() > 8 || *end != '\0') {
                error = "id: up to 8 digits";
                return false;
            }
            meter.id = static_cast<uint32_t>(id);
            meter.id_given = true;
        } else if (key == "manufacturer") {
            const std::string m(value);
            if (m.size() != 3 || !std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
                error = "manufacturer: three letters A..Z";
                return false;
            }
            // Each letter takes 5 bits as its code minus 0x40, first letter highest: "ABC" gives
            // (1 << 10) | (2 << 5) | 3 = 0x0443.
            meter.manufacturer = static_cast<uint16_t>(((m[0] - 0x40) << 10) | ((m[1] - 0x40) << 5) | (m[2] - 0x40));
            manufacturer_given = true;
        } else if (key == "version" || key == "medium" || key == "status") {
            if (!ParseNumber(value, 0, 255, number)) {
                error = key + ": 0..255";
                return false;
            }
            if (key == "version") {
                meter.version = static_cast<uint8_t>(number);
                version_given = true;
            } else if (key == "medium") {
                meter.medium = static_cast<uint8_t>(number);
                medium_given = true;
            } else {
                // A status of 0 or more replaces the status byte in every answer, recorded ones
                // included, in Frame.
                meter.status = static_cast<int>(number);
            }
        } else if (key == "delay") {
            if (!ParseNumber(value, 0, 60000, number)) {
                error = "delay: 0..60000 ms";
                return false;
            }
            meter.delay_ms = static_cast<int>(number);
        } else if (key == "mode") {
            const std::string m = Lower(value);
            if (m == "normal") meter.mode = Mode::normal;
            else if (m == "silent") meter.mode = Mode::silent;
            else if (m == "badsum") meter.mode = Mode::badsum;
            else if (m == "broken") meter.mode = Mode::broken;
            else if (m == "e5") meter.mode = Mode::e5;
            else {
                error = "mode: normal, silent, badsum, broken or e5";
                return false;
            }
        } else if (key == "answer") {
            meter.answer = std::string(value);
            // "built" drops any recorded telegram so answers are generated by BuildAnswer; any
            // other value is a file path, taken relative to the configuration file's folder unless
            // it starts with '/'.
            if (Lower(value) == "built") {
                meter.telegram.clear();
            } else {
                std::string path(value);
                if (!path.empty() && path[0] != '/' && !base.empty()) path = base + "/" + path;
                if (!ReadHexFile(path, meter.telegram, error)) return false;
                if (!CheckTelegram(meter.telegram, error)) {
                    error = path + ": " + error;
                    return false;
                }
            }
        } else {
            error = "unknown meter key: " + key;
            return false;
        }
    }
    TakeIdentityFromTelegram(meter, manufacturer_given, version_given, medium_given);
    return true;
}

// Meter lines are collected into one comma-separated string and parsed when the section ends, so
// one meter's keys may come in any order; that is why commas are refused inside meter values.
bool ParseConfigFile(const std::string& file, BusConfig& config, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    const size_t slash = file.rfind('/');
    // Folder of the configuration file, used to resolve relative answer paths.
    const std::string base = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    enum { none, bus, meter } section = none;
    std::string meter_settings;
    int line_number = 0;
    // Turns the collected lines into a meter; unnamed meters are called meter1, meter2, ... by
    // their position in the list.
    auto finish_meter = [&]() -> bool {
        if (section != meter) return true;
        MeterConfig m;
        if (!ParseMeterSettings(meter_settings, base, m, error)) return false;
        if (m.name.empty()) m.name = "meter" + std::to_string(config.meters.size() + 1);
        config.meters.push_back(std::move(m));
        meter_settings.clear();
        return true;
    };
    std::string raw;
    while (std::getline(in, raw)) {
        ++line_number;
        const std::string_view line = Trim(raw);
        // Lines starting with '#' or ';' are comments.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const std::string where = file + ":" + std::to_string(line_number) + ": ";
        if (line.front() == '[') {
            if (!finish_meter()) {
                error = where + error;
                return false;
            }
            const std::string name = Lower(line);
            if (name == "[bus]") section = bus;
            else if (name == "[meter]") section = meter;
            else {
                error = where + "unknown section " + std::string(line);
                return false;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || section == none) {
            error = where + "expected key = value in a [bus] or [meter] section";
            return false;
        }
        if (section == bus) {
            if (!ParseBusKey(line.substr(0, eq), line.substr(eq + 1), config, error)) {
                error = where + error;
                return false;
            }
        } else {
            if (std::string_view(line).find(',') != std::string_view::npos) {
                error = where + "no commas in meter values";
                return false;
            }
            meter_settings += std::string(line) + ",";
        }
    }
    // The last meter is finished at end of file; its error carries no file:line prefix, since it
    // belongs to no single line.
    if (!finish_meter()) return false;
    return true;
}

std::vector<uint8_t> BuildAnswer(const MeterConfig& meter, int index, uint32_t n, uint8_t access,
                                 std::vector<double>& values) {
    const int64_t energy_kwh = 1000 * (index + 1) + n;
    const int64_t volume_l = 5000 * (index + 1) + 7 * int64_t{n};
    const int flow_dc = 600 + static_cast<int>((n * 3) % 200);
    const int return_dc = 400 + static_cast<int>((n * 2) % 150);
    const int64_t power_w = 1000 + 25 * int64_t{n % 40};

    std::vector<uint8_t> body;  // from the C field to the last data byte
    const auto Head = [&body](uint8_t dif, uint8_t vif) {
        body.push_back(dif);
        body.push_back(vif);
    };
    body.push_back(0x08);  // RSP_UD
    // Meters without a primary address report 0.
    body.push_back(static_cast<uint8_t>(meter.address >= 0 ? meter.address : 0));
    body.push_back(0x72);  // variable data structure, LSB first
    PutLE(body, meter.id, 4);
    PutLE(body, meter.manufacturer, 2);
    body.push_back(meter.version);
    body.push_back(meter.medium);
    body.push_back(access);
    body.push_back(static_cast<uint8_t>(meter.status >= 0 ? meter.status : 0));
    PutLE(body, 0, 2);  // signature
    Head(0x04, 0x06);   // energy, kWh
    PutLE(body, static_cast<uint64_t>(energy_kwh), 4);
    Head(0x04, 0x13);  // volume, litres
    PutLE(body, static_cast<uint64_t>(volume_l), 4);
    Head(0x02, 0x5A);  // flow temperature, 0.1 deg C
    PutLE(body, static_cast<uint64_t>(flow_dc), 2);
    Head(0x02, 0x5E);  // return temperature, 0.1 deg C
    PutLE(body, static_cast<uint64_t>(return_dc), 2);
    Head(0x04, 0x2B);  // power, W
    PutLE(body, static_cast<uint64_t>(power_w), 4);
    // Date and time of the reading (type F), local time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The year counts from 2000 in 7 bits, split into its low 3 bits at bits 21..23 and its high 4
    // bits at 28..31; a year value of 10 puts 2 at bit 21 and 1 at bit 28.
    const uint32_t year = static_cast<uint32_t>((local.tm_year + 1900 - 2000) & 0x7F);
    const uint32_t stamp = static_cast<uint32_t>(local.tm_min) | static_cast<uint32_t>(local.tm_hour) << 8 |
                           static_cast<uint32_t>(local.tm_mday) << 16 | (year & 7) << 21 |
                           static_cast<uint32_t>(local.tm_mon + 1) << 24 | (year >> 3) << 28;
    Head(0x04, 0x6D);
    PutLE(body, stamp, 4);

    // The values in the units logged on the RSP line: energy in Wh, volume in cubic metres,
    // temperatures in deg C, power in W.
    values = {static_cast<double>(energy_kwh) * 1000.0, static_cast<double>(volume_l) / 1000.0, flow_dc / 10.0,
              return_dc / 10.0, static_cast<double>(power_w)};

    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 6);
    // The body here is always 47 bytes (15 header bytes and 32 data bytes), so the frame is 53
    // bytes and the status byte sits at frame offset 16, as Frame expects.
    const auto length = static_cast<uint8_t>(body.size());
    for (const uint8_t b : {uint8_t{0x68}, length, length, uint8_t{0x68}}) frame.push_back(b);
    for (const uint8_t b : body) frame.push_back(b);
    frame.push_back(Checksum(body.data(), body.size()));
    frame.push_back(0x16);
    return frame;
}

// sel holds 8 selection bytes: the id lowest byte first, where each nibble F matches any digit,
// then manufacturer, version and medium, where all-ones match anything; e.g. 78 56 FF FF matches
// every id ending in 5678.
bool SelectionMatches(const MeterConfig& meter, const uint8_t* sel) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t want = sel[i];
        const uint8_t have = static_cast<uint8_t>(meter.id >> (8 * i));
        for (const int shift : {0, 4}) {
            const int nibble = (want >> shift) & 0xF;
            if (nibble != 0xF && nibble != ((have >> shift) & 0xF)) return false;
        }
    }
    const uint16_t manufacturer = static_cast<uint16_t>(sel[4] | sel[5] << 8);
    if (manufacturer != 0xFFFF && manufacturer != meter.manufacturer) return false;
    if (sel[6] != 0xFF && sel[6] != meter.version) return false;
    if (sel[7] != 0xFF && sel[7] != meter.medium) return false;
    return true;
}

// One MeterState per meter, matched to config_.meters by index.
Bus::Bus(BusConfig config) : config_(std::move(config)), state_(config_.meters.size()) {}

Bus::~Bus() {
    // device_ is set only after openpty and cleared when making the link fails, so a link this bus
    // did not make is not removed.
    if (!config_.link.empty() && !device_.empty()) unlink(config_.link.c_str());
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (wake_ >= 0) close(wake_);
}

bool Bus::Open(std::string& error) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Raw line until the master sets its own; the simulator keeps the slave
    // open so that the master side never sees a hang-up when the link closes.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    // The master is non-blocking so Receive's read loop ends once the pending bytes are drained
    // and Flush never waits on a full line.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    device_ = name;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!config_.link.empty()) {
        // The link is made under a name that includes the process id and then renamed over the
        // final name, so an existing link is replaced in one step and two simulators never share
        // the temporary name.
        const std::string temp = config_.link + ".tmp" + std::to_string(getpid());
        unlink(temp.c_str());
        if (symlink(device_.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), config_.link.c_str()) != 0) {
            error = "cannot make the link " + config_.link + ": " + std::strerror(errno);
            unlink(temp.c_str());
            device_.clear();
            return false;
        }
    }
    return true;
}

// Adding to the eventfd counter makes a ppoll in Run return, so a request from another thread is
// handled without waiting for bytes or a timeout.
void Bus::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake_, &one, sizeof one);
}

void Bus::RequestStop() {
    stop_ = true;
    Wake();
}

void Bus::RequestReload() {
    reload_requested_ = true;
    Wake();
}

// Eleven bit times per byte, e.g. 2400 baud gives 11 * 10^9 / 2400 = 4583333 ns, about 4.6 ms.
std::chrono::nanoseconds Bus::ByteTime() const {
    if (config_.baud <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(11LL * 1000000000LL / config_.baud);
}

void Bus::Log(const std::string& line) {
    if (log_ != nullptr && *log_) (*log_)(line);
}

// Each pass applies a pending reload, hands over the bytes that are due, then sleeps until the
// master sends, a wake arrives or the next handover time comes; with nothing queued it waits
// without a timeout.
void Bus::Run(const std::function<void(const std::string&)>& log) {
    log_ = &log;
    while (!stop_) {
        if (reload_requested_.exchange(false) && reload) {
            // reload receives a copy with no meters and fills it; the link is kept from the
            // current configuration because the symlink was made in Open, and resizing state_
            // keeps selection and counters for meters whose position stays the same.
            BusConfig next = config_;
            next.meters.clear();
            if (reload(next)) {
                next.link = config_.link;
                config_ = std::move(next);
                state_.resize(config_.meters.size());
                Log("RELOAD " + std::to_string(config_.meters.size()) + " meters");
            } else {
                Log("RELOAD failed, settings kept");
            }
        }
        Flush(std::chrono::steady_clock::now());

        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        timespec wait{};
        timespec* timeout = nullptr;
        if (!out_.empty()) {
            const auto left = Handover() - std::chrono::steady_clock::now();
            // A handover time already past gives a zero timeout, so ppoll returns at once and the
            // next pass flushes.
            const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        const int ready = ppoll(fds, 2, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            Log(std::string("ERROR poll: ") + std::strerror(errno));
            break;
        }
        // Draining the counter keeps the next ppoll from returning at once.
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t ignored = read(wake_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) Receive(std::chrono::steady_clock::now());
    }
    log_ = nullptr;
}

// Bytes read together are spread over time as they would come off the wire: at 2400 baud, three
// bytes read at time t arrive at t + 4.6, t + 9.2 and t + 13.8 ms, or later if earlier bytes are
// still arriving.
void Bus::Receive(Time now) {
    uint8_t buf[512];
    for (;;) {
        const ssize_t got = read(master_, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            // A byte is on the meters' side once all its bits are through.
            const Time at = std::max(now, last_arrival_) + ByteTime();
            last_arrival_ = at;
            ++counters.received;
            // With echo on, the master hears its own bytes back, queued like answers, so they are
            // ordered on the line with them.
            if (config_.echo) {
                Queue(buf[i], at);
                ++counters.echoed;
            }
            Arrived(buf[i], at);
        }
    }
}

// Assembles frames byte by byte; a complete frame goes to Frame, and a partial one is kept across
// reads until more bytes come.
void Bus::Arrived(uint8_t byte, Time at) {
    // A pause longer than kInterFrameGap, measured in simulated arrival times, discards the
    // partial frame before this byte is considered.
    if (!frame_.empty() && at - last_frame_byte_ > kInterFrameGap) {
        Log("RX abandoned " + Hex(frame_));
        frame_.clear();
    }
    last_frame_byte_ = at;
    // Only 0x10 (short frame) and 0x68 (long frame) can start a frame; any other byte outside a
    // frame, including a lone acknowledgement, is logged and dropped.
    if (frame_.empty() && byte != 0x10 && byte != 0x68) {
        char text[32];
        std::snprintf(text, sizeof text, "RX stray %02X", byte);
        Log(text);
        return;
    }
    frame_.push_back(byte);
    // A short frame is always 5 bytes: 10 C A CS 16.
    if (frame_[0] == 0x10) {
        if (frame_.size() == 5) {
            Frame(frame_, at);
            frame_.clear();
        }
        return;
    }
    // A long frame carries at least the C, address and CI fields.
    if (frame_.size() >= 4 && (frame_[1] != frame_[2] || frame_[3] != 0x68 || frame_[1] < 3)) {
        Log("RX bad header " + Hex(frame_));
        // A frame may start within what looked like a header.
        const std::vector<uint8_t> rest(frame_.begin() + 1, frame_.end());
        frame_.clear();
        // The bytes after the rejected start byte are fed again, e.g. 68 05 06 68 logs a bad
        // header, drops 05 and 06 as stray, and starts a new frame with the last 68.
        for (const uint8_t b : rest) Arrived(b, at);
        return;
    }
    // A long frame is complete at L + 6 bytes; the checksum and stop byte are checked in Frame.
    if (frame_.size() >= 4 && frame_.size() == static_cast<size_t>(frame_[1]) + 6u) {
        Frame(frame_, at);
        frame_.clear();
    }
}

// The checksum covers the user data: C and A (2 bytes) in a short frame, or the L bytes from the C
// field on in a long frame.
void Bus::Frame(const std::vector<uint8_t>& f, Time end) {
    const bool is_short = f[0] == 0x10;
    const size_t user = is_short ? 1 : 4;
    const size_t length = is_short ? 2 : f[1];
    if (Checksum(&f[user], length) != f[user + length] || f[user + length + 1] != 0x16) {
        Log("RX bad checksum " + Hex(f));
        return;
    }
    const uint8_t c = f[user];
    const int address = f[user + 1];
    // Returns the first meter in configuration order that the predicate picks and that is not
    // silent; only that one acknowledges, so the master never gets overlapping acknowledgements.
    auto first_answering = [&](auto&& wanted) -> int {
        for (size_t i = 0; i < config_.meters.size(); ++i)
            if (wanted(i) && config_.meters[i].mode != Mode::silent) return static_cast<int>(i);
        return -1;
    };

    if (is_short && c == 0x40) {  // SND_NKE
        int acker = -1;
        std::string names;
        // To 253, the first selected meter acknowledges and then every meter is deselected; a
        // broadcast to 255 deselects all without any acknowledgement.
        if (address == kAddressSelected) {
            acker = first_answering([&](size_t i) { return state_[i].selected; });
            for (size_t i = 0; i < state_.size(); ++i)
                if (state_[i].selected) names += " " + config_.meters[i].name;
            for (MeterState& s : state_) s.selected = false;
        } else if (address == kAddressBroadcast) {
            for (MeterState& s : state_) s.selected = false;
        } else {
            acker = first_answering([&](size_t i) { return config_.meters[i].address == address; });
        }
        Log("NKE " + std::to_string(address) + names + (acker >= 0 ? " ack" : " no ack"));
        if (acker >= 0) Answer(static_cast<size_t>(acker), {kAck}, end);
        return;
    }

    // Masking with 0xDF ignores the FCB bit, so both 0x5B and 0x7B ask for data.
    if (is_short && (c & 0xDF) == 0x5B) {  // REQ_UD2, either FCB
        int meter = -1;
        // The first matching meter is taken even when it is silent, so a later meter on the same
        // address stays quiet too; address 254 always picks the first meter.
        for (size_t i = 0; i < config_.meters.size() && meter < 0; ++i) {
            if ((address == kAddressSelected && state_[i].selected) || config_.meters[i].address == address ||
                address == kAddressTest)
                meter = static_cast<int>(i);
        }
        if (meter < 0) {
            Log("REQ_UD2 " + std::to_string(address) + " no meter");
            return;
        }
        const size_t m = static_cast<size_t>(meter);
        const MeterConfig& cfg = config_.meters[m];
        MeterState& st = state_[m];
        if (cfg.mode == Mode::silent) {
            Log("REQ_UD2 " + cfg.name + " silent");
            return;
        }
        if (cfg.mode == Mode::e5) {
            Log("REQ_UD2 " + cfg.name + " e5");
            Answer(m, {kAck}, end);
            return;
        }
        std::vector<double> values;
        std::vector<uint8_t> answer =
            cfg.telegram.empty() ? BuildAnswer(cfg, meter, st.answers, st.access, values) : cfg.telegram;
        // The status override lands at offset 16 and the checksum is recomputed over bytes 4 to
        // size - 3; answers of 18 bytes or fewer are sent unchanged.
        if (cfg.status >= 0 && answer.size() > 18) {
            answer[16] = static_cast<uint8_t>(cfg.status);
            answer[answer.size() - 2] = Checksum(&answer[4], answer.size() - 6);
        }
        // badsum adds one to the checksum byte; broken sends only the first half of the frame,
        // e.g. 26 of 53 bytes.
        if (cfg.mode == Mode::badsum) answer[answer.size() - 2] = static_cast<uint8_t>(answer[answer.size() - 2] + 1);
        if (cfg.mode == Mode::broken) answer.resize(answer.size() / 2);
        // The log line shows the count before this answer; recorded telegrams log no values.
        std::string line = "RSP " + cfg.name + " " + std::to_string(st.answers);
        for (const double v : values) {
            char text[40];
            std::snprintf(text, sizeof text, " %.17g", v);
            line += text;
        }
        ++st.answers;
        ++st.access;
        ++counters.answers;
        Log(line);
        Answer(m, answer, end);
        return;
    }

    if (!is_short && (c & 0xDF) == 0x53) {  // SND_UD
        // A selection is an SND_UD to 253 with CI 0x52 and L = 11 (C, A, CI and 8 selection bytes
        // at f[7..14]).
        if (address == kAddressSelected && f[6] == 0x52 && f[1] == 11) {
            std::string names;
            for (size_t i = 0; i < config_.meters.size(); ++i) {
                // Every meter is checked again, so a new selection replaces the old one instead of
                // adding to it.
                state_[i].selected = SelectionMatches(config_.meters[i], &f[7]);
                if (state_[i].selected) names += " " + config_.meters[i].name;
            }
            Log("SELECT " + Hex(std::vector<uint8_t>(f.begin() + 7, f.begin() + 15)) +
                (names.empty() ? " none" : names));
            const int acker = first_answering([&](size_t i) { return state_[i].selected; });
            if (acker >= 0) Answer(static_cast<size_t>(acker), {kAck}, end);
            return;
        }
        // Other SND_UD frames are only acknowledged by address; their data is not used, and 253
        // with another CI finds no meter, since configured addresses stop at 250.
        const int acker = first_answering([&](size_t i) { return config_.meters[i].address == address; });
        Log("SND_UD " + std::to_string(address) + (acker >= 0 ? " ack" : " no ack"));
        if (acker >= 0) Answer(static_cast<size_t>(acker), {kAck}, end);
        return;
    }
    Log("RX ignored " + Hex(f));
}

// The answer starts the meter's delay after the request's last byte arrived; Queue then keeps its
// bytes behind anything already queued.
void Bus::Answer(size_t meter, const std::vector<uint8_t>& bytes, Time end) {
    const int delay = config_.meters[meter].delay_ms;
    counters.delay_ms += static_cast<uint64_t>(delay);
    counters.sent += bytes.size();
    const Time start = end + std::chrono::milliseconds(delay);
    for (const uint8_t b : bytes) Queue(b, start + ByteTime());
}

// A byte is due no earlier than asked and no earlier than one byte time after the previous queued
// byte, so echo and answers form one line in time.
void Bus::Queue(uint8_t byte, Time earliest) {
    // One byte after the other on the line, each taking its time.
    const Time due = std::max(earliest, last_output_ + ByteTime());
    out_.push_back({due, byte});
    last_output_ = due;
}

// Precondition: out_ is not empty. Walking the queue from its front, the bytes reach the master at
// the due time of the byte that fills the FIFO to the trigger level, or quiet after the last byte
// before a longer pause or the end of the queue; e.g. with level 8 a single E5 is handed over
// kFifoQuietBytes byte times after it is due.
Bus::Time Bus::Handover() const {
    // The UART raises its interrupt with the byte that fills it to the
    // trigger level, or when the line stays quiet after the last byte it got.
    const auto quiet = ByteTime() * kFifoQuietBytes;
    const size_t level = static_cast<size_t>(std::clamp(config_.fifo, 1, kFifoMax));
    for (size_t i = 0;; ++i) {
        if (i + 1 >= level) return out_[i].due;
        if (i + 1 == out_.size() || out_[i + 1].due > out_[i].due + quiet) return out_[i].due + quiet;
    }
}

void Bus::Flush(Time now) {
    // Nothing moves before the handover time; after it, every byte already due goes in one write,
    // so the master reads FIFO-sized bursts.
    if (out_.empty() || now < Handover()) return;
    uint8_t buf[512];
    size_t count = 0;
    while (!out_.empty() && out_.front().due <= now && count < sizeof buf) {
        buf[count++] = out_.front().byte;
        out_.pop_front();
    }
    if (count == 0) return;
    // The master side is non-blocking: bytes that do not fit are already removed from the queue
    // and are dropped.
    const ssize_t written = write(master_, buf, count);
    if (written != static_cast<ssize_t>(count)) {
        // Nobody reads the line: what does not fit is lost, as on a wire.
        Log("TX lost " + std::to_string(count - static_cast<size_t>(std::max<ssize_t>(written, 0))) + " bytes");
    }
}

}  // namespace mbus_sim
