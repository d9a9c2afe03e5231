// M-Bus telegrams over the serial layer.
#include "mbus_telegram.hpp"

#include <array>
#include <cstring>

#include "ser_ux.hpp"

namespace {

// Clears the line, sends the frame and, with echo on, reads it back.
// Returns false when the echo differs from the frame.
bool send_frame(char port, int32_t echo, const unsigned char* frame, int32_t length) {
    ComBufClear(port, 1);
    ComBufClear(port, 0);
    ComWriteString(port, length, frame);
    if (echo != 1) return true;
    bool same = true;
    for (int32_t i = 0; i < length; ++i) {
        unsigned char byte = 0;
        if (RS_RXInTime(port, &byte, kMBusEchoMs) != 1) return false;
        if (byte != frame[i]) same = false;
    }
    return same;
}

bool read_ack(char port) {
    unsigned char byte = 0;
    return RS_RXInTime(port, &byte, kMBusAckMs) == 1 && byte == kMBusAck;
}

// Reads up to count bytes, each within timeout_ms; stops at the first time-out.
int32_t read_bytes(char port, unsigned char* target, int32_t count, int32_t first_ms, int32_t next_ms) {
    int32_t got = 0;
    while (got < count) {
        if (RS_RXInTime(port, &target[got], got == 0 ? first_ms : next_ms) != 1) break;
        ++got;
    }
    return got;
}

}  // namespace

int MBusCheckAnswer(const unsigned char* frame, int32_t received, int32_t maxlen, unsigned char* buffer) {
    if (received < 4 || frame[0] != 0x68 || frame[3] != 0x68 || frame[1] != frame[2]) return kMBusNoAck;
    const int32_t length = frame[1];
    const unsigned char* ud = &frame[4];
    // A body cut short is refused even when the bytes it has happen to sum up.
    if (received < 4 + length + 2 || MBus_CHK(ud, length) != ud[length] || ud[length + 1] != 0x16) {
        return kMBusBadFrame;
    }
    // The status byte follows C, A, CI, the identification, maker, version,
    // medium and access number; an answer too short to hold it has none.
    if (length > 12 && (ud[12] & (0x04 | 0x08 | 0x10)) != 0) return kMBusMeterError;

    if (maxlen <= 0) return 0;
    std::memset(buffer, 0, static_cast<std::size_t>(maxlen));
    const int32_t count = length < maxlen ? length : maxlen;
    std::memcpy(buffer, ud, static_cast<std::size_t>(count));
    return count;
}

unsigned char MBus_CHK(const unsigned char* bytes, int32_t length) {
    unsigned sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<unsigned char>(sum & 0xFF);
}

int MBus_SEND_NKE(char port, int32_t echo, unsigned char address, int32_t wait) {
    std::array<unsigned char, 5> frame = {0x10, 0x40, address, 0, 0x16};
    frame[3] = MBus_CHK(&frame[1], 2);
    const bool echo_ok = send_frame(port, echo, frame.data(), static_cast<int32_t>(frame.size()));
    if (wait != 0 && !read_ack(port)) return kMBusNoAck;
    return echo_ok ? 1 : kMBusEchoDiffers;
}

int MBus_SEND_UD_SEC(char port, int32_t echo, unsigned char address, unsigned char ci, uint32_t secAdr,
                     unsigned char sel1, unsigned char sel2, unsigned char sel3, unsigned char sel4) {
    std::array<unsigned char, 17> frame = {0x68,
                                           0x0B,
                                           0x0B,
                                           0x68,
                                           0x53,
                                           address,
                                           ci,
                                           static_cast<unsigned char>(secAdr & 0xFF),
                                           static_cast<unsigned char>((secAdr >> 8) & 0xFF),
                                           static_cast<unsigned char>((secAdr >> 16) & 0xFF),
                                           static_cast<unsigned char>((secAdr >> 24) & 0xFF),
                                           sel1,
                                           sel2,
                                           sel3,
                                           sel4,
                                           0,
                                           0x16};
    frame[15] = MBus_CHK(&frame[4], 11);
    const bool echo_ok = send_frame(port, echo, frame.data(), static_cast<int32_t>(frame.size()));
    if (!read_ack(port)) return kMBusNoAck;
    return echo_ok ? 1 : kMBusEchoDiffers;
}

int MBus_REQ_UD2(char port, int32_t echo, unsigned char address, unsigned char c, int32_t maxlen,
                 unsigned char* buffer) {
    std::array<unsigned char, 5> frame = {0x10, c, address, 0, 0x16};
    frame[3] = MBus_CHK(&frame[1], 2);
    // A differing echo is not fatal here: an answer that passes the checks
    // below is used.
    send_frame(port, echo, frame.data(), static_cast<int32_t>(frame.size()));

    std::array<unsigned char, kMBusLongFrame> rx{};
    int32_t got = read_bytes(port, rx.data(), 4, kMBusAnswerFirstMs, kMBusAnswerNextMs);
    if (got == 4 && rx[0] == 0x68 && rx[3] == 0x68 && rx[1] == rx[2]) {
        got += read_bytes(port, &rx[4], rx[1] + 2, kMBusAnswerBodyMs, kMBusAnswerBodyMs);
    }
    return MBusCheckAnswer(rx.data(), got, maxlen, buffer);
}
