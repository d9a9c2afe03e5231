// The three M-Bus telegrams of the link (EN 13757-2): SND_NKE, SND_UD with a
// secondary address, REQ_UD2 and its RSP_UD answer.
#ifndef QX_LNK_MBUS_MBUS_TELEGRAM_HPP
#define QX_LNK_MBUS_MBUS_TELEGRAM_HPP

#include <cstdint>

inline constexpr unsigned char kMBusAck = 0xE5;
inline constexpr unsigned char kMBusAddrSecondary = 253;  // the selected meter
inline constexpr unsigned char kMBusReqUd2 = 0x7B;
inline constexpr unsigned char kMBusCiSelect = 0x52;

// Time-outs in milliseconds.
inline constexpr int32_t kMBusEchoMs = 200;
inline constexpr int32_t kMBusAckMs = 300;
inline constexpr int32_t kMBusAnswerFirstMs = 4000;
inline constexpr int32_t kMBusAnswerNextMs = 200;
inline constexpr int32_t kMBusAnswerBodyMs = 1000;

// Result codes of the telegrams.
inline constexpr int kMBusNoAck = -1;  // also: no long frame start
inline constexpr int kMBusEchoDiffers = -2;
inline constexpr int kMBusBadFrame = -3;    // checksum, stop byte or a body cut short
inline constexpr int kMBusMeterError = -4;  // status: power low, permanent or temporary error

// Bytes of a long answer: 4 header bytes, up to 255 user data, checksum, stop.
inline constexpr int kMBusMaxUserData = 255;
inline constexpr int kMBusLongFrame = 4 + kMBusMaxUserData + 2;

// The sum of the bytes modulo 256.
unsigned char MBus_CHK(const unsigned char* bytes, int32_t length);

// 1 acknowledged (or sent, when not waiting), -2 echo differed, -1 no 0xE5.
int MBus_SEND_NKE(char port, int32_t echo, unsigned char address, int32_t wait);

// Selects a meter by its secondary address and the four further selection
// bytes (0xFF: any).  1, -2 or -1 as MBus_SEND_NKE; always waits.
int MBus_SEND_UD_SEC(char port, int32_t echo, unsigned char address, unsigned char ci, uint32_t secAdr,
                     unsigned char sel1, unsigned char sel2, unsigned char sel3, unsigned char sel4);

// Requests user data and reads the answer.  On success buffer[0..maxlen) is
// cleared and receives min(maxlen, L) user-data bytes from the C field on;
// the count is returned.  -1 no long frame, -3 bad checksum, stop byte or
// body cut short, -4 meter status with error bits.
int MBus_REQ_UD2(char port, int32_t echo, unsigned char address, unsigned char c, int32_t maxlen,
                 unsigned char* buffer);

// The checks of a received long frame (frame[0..received) as read from the
// line: header, L + 2 body bytes) and the copy of its user data, as
// MBus_REQ_UD2 returns them.
int MBusCheckAnswer(const unsigned char* frame, int32_t received, int32_t maxlen, unsigned char* buffer);

#endif  // QX_LNK_MBUS_MBUS_TELEGRAM_HPP
