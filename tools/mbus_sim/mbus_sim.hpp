// A simulated M-Bus: meters behind a pseudo-terminal, as a bus master sees
// them through a level converter.  The master opens the slave side of the
// pair; the simulator plays the line and the meters on the master side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mbus_sim {

// How a meter answers a request for user data.
enum class Mode {
    normal,  // the configured answer
    silent,  // never answers anything
    badsum,  // the answer with a wrong checksum
    broken,  // the answer cut off after half its bytes
    e5,      // a lone 0xE5 instead of the answer
};

// Three letters A..Z packed five bits each, as the meter header carries them.
constexpr uint16_t PackManufacturer(const char (&letters)[4]) {
    return static_cast<uint16_t>(((letters[0] - 0x40) << 10) | ((letters[1] - 0x40) << 5) | (letters[2] - 0x40));
}

struct MeterConfig {
    std::string name;
    int address = -1;  // primary address 0..250, -1: reachable only by selection
    uint32_t id = 0;   // identification number, BCD digits (12345678 -> 0x12345678)
    bool id_given = false;
    uint16_t manufacturer = PackManufacturer("SIM");
    uint8_t version = 1;
    uint8_t medium = 0x04;          // heat
    std::vector<uint8_t> telegram;  // a recorded answer (whole long frame); empty: built
    std::string answer = "built";
    int delay_ms = 0;  // from the end of a request to the first answer bit
    Mode mode = Mode::normal;
    int status = -1;  // status byte forced into the answer; -1: as it is
};

// Byte times of silence after which a UART hands over what it holds below its
// trigger level.
constexpr int kFifoQuietBytes = 4;
constexpr int kFifoMax = 64;

struct BusConfig {
    int baud = 2400;    // pacing speed in bit/s, 11 bits a byte; 0: no pacing
    bool echo = false;  // every byte sent by the master comes back (two-wire converter)
    // Receive trigger level of the master's UART: the bytes it gathers before
    // the host sees them.  Fewer are handed over once the line has been quiet
    // for kFifoQuietBytes byte times, as a 16550-style receive FIFO does.
    // 1: every byte on its own.
    int fifo = 1;
    std::string link;  // symlink made to the slave device
    std::vector<MeterConfig> meters;
};

// "key=value,key=value" of one meter (keys as in a [meter] section).  base
// resolves a relative answer file.  false with a message on a bad entry.
bool ParseMeterSettings(std::string_view settings, const std::string& base, MeterConfig& meter, std::string& error);
// A configuration file: [bus] and [meter] sections of key = value lines.
bool ParseConfigFile(const std::string& file, BusConfig& config, std::string& error);
// Applies one bus key (baud, echo, fifo, link).
bool ParseBusKey(std::string_view key, std::string_view value, BusConfig& config, std::string& error);

// Hexadecimal byte pairs separated by blanks or line ends.
bool ReadHexFile(const std::string& file, std::vector<uint8_t>& bytes, std::string& error);

// The checksum of M-Bus frames: the sum of the bytes modulo 256.
uint8_t Checksum(const uint8_t* bytes, size_t count);

// The built answer number n of a meter, and the values its records carry in
// base units (Wh, m3, deg C, deg C, W) for whoever checks the decoding.
std::vector<uint8_t> BuildAnswer(const MeterConfig& meter, int index, uint32_t n, uint8_t access,
                                 std::vector<double>& values);

// A pattern of a selection matches: identification digits with 0xF nibbles
// as wildcards, manufacturer 0xFFFF, version and medium 0xFF as wildcards.
bool SelectionMatches(const MeterConfig& meter, const uint8_t* selection8);

struct Counters {
    std::atomic<uint64_t> received{0};  // bytes from the master
    std::atomic<uint64_t> sent{0};      // bytes to the master, echo excluded
    std::atomic<uint64_t> echoed{0};
    std::atomic<uint64_t> delay_ms{0};  // answer delays spent
    std::atomic<uint64_t> answers{0};   // user-data answers given
};

class Bus {
public:
    explicit Bus(BusConfig config);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Opens the pseudo-terminal pair (and the symlink); false with a message.
    bool Open(std::string& error);
    const std::string& device() const { return device_; }

    // Serves the bus until RequestStop.  log receives one line per event.
    void Run(const std::function<void(const std::string&)>& log);
    // Both may be called from another thread or a signal handler.
    void RequestStop();
    void RequestReload();
    // Called in Run's thread on a reload request; returns the new settings
    // (the device and link stay).
    std::function<bool(BusConfig&)> reload;

    Counters counters;

private:
    using Time = std::chrono::steady_clock::time_point;
    struct MeterState {
        bool selected = false;
        uint32_t answers = 0;
        uint8_t access = 0;
    };
    struct Output {
        Time due;
        uint8_t byte;
    };

    void Receive(Time now);
    void Arrived(uint8_t byte, Time at);
    void Frame(const std::vector<uint8_t>& frame, Time end);
    void Answer(size_t meter, const std::vector<uint8_t>& bytes, Time end);
    void Queue(uint8_t byte, Time earliest);
    void Flush(Time now);
    // When the bytes waiting in out_ (not empty) reach the master.
    Time Handover() const;
    std::chrono::nanoseconds ByteTime() const;
    void Log(const std::string& line);
    void Wake();

    BusConfig config_;
    std::vector<MeterState> state_;
    std::string device_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reload_requested_{false};
    const std::function<void(const std::string&)>* log_ = nullptr;

    std::vector<uint8_t> frame_;
    Time last_arrival_{};
    Time last_frame_byte_{};
    Time last_output_{};
    std::deque<Output> out_;
};

}  // namespace mbus_sim
