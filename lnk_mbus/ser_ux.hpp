// Serial port layer of the M-Bus link: a table of up to eight ports addressed
// by a port number, opened on a tty device, configured through termios and
// read byte by byte with select time-outs.  The names follow the Windows
// serial interface in part, the code is termios.
#ifndef QX_LNK_MBUS_SER_UX_HPP
#define QX_LNK_MBUS_SER_UX_HPP

#include <termios.h>

#include <cstdint>

// One port.
struct MiniCom {
    int ComHand;           // descriptor of the open device, -1 when closed
    char DeviceName[100];  // device path, at most 99 characters
    termios TioInit;       // line settings found at the open, restored by ComReset
    termios TioAkt;        // settings last applied
    char ComNr;            // the port's own number
    uint32_t TXCount;      // running sum of the counts returned by write
    uint32_t RXCount;      // receive counter (not counted by this layer)
    int32_t Delay;         // time of one character in ms at the set speed
};

constexpr int kMiniComPorts = 8;

// The port table, indexed by port number 0..7; cleared (every ComHand -1) on
// the first ComInitUX of the process.
extern MiniCom MiniComData[kMiniComPorts];
extern int FirstInitDone;

// A line speed in bit/s and its termios speed constant.
struct baudmap {
    int32_t baud;
    int32_t flag;
};
constexpr int kBaudTableSize = 20;
extern const baudmap baudtable_qx[kBaudTableSize];

// Opens the device for the port (closing, with a warning, a port already
// open under that number).  Returns the descriptor, or -1 (also for a port
// number outside 0..7).
int ComInitUX(char port, const char* device);

// Raw 8-bit-clean line: speed, data bits (5..8, else 8), parity 'E'/'e' even,
// 'O'/'o' odd, anything else none; always one stop bit on the line (the
// stop-bit argument enters only the character time Delay).  0, or -2 when
// tcsetattr failed.  A port that is not open is left alone (0).
int ComSetState(char port, int32_t speed, char databits, char stopbits, char parity);
// As ComSetState, with XON/XOFF flow control on input and output.
int ComSetStateXonXoff(char port, int32_t speed, char databits, char stopbits, char parity);

// kind 1 discards received input, any other kind discards unsent output.
void ComBufClear(char port, int32_t kind);

// One write of the bytes, no retry; returns write's result and adds the
// bytes written to TXCount.
int ComWriteString(char port, int32_t length, const void* bytes);

// Waits up to timeout_ms for the descriptor to become readable and reads up to
// length bytes: the count (1 or more), 0 on time-out, -1 on error.
int readEx(int fd, void* buffer, int32_t length, int32_t timeout_ms);

// readEx of one byte on the port: 1 read, 0 time-out, non-zero else.
char RS_RXInTime(char port, unsigned char* byte, int32_t timeout_ms);
inline char RS_RXInTime(char port, char* byte, int32_t timeout_ms) {
    return RS_RXInTime(port, reinterpret_cast<unsigned char*>(byte), timeout_ms);
}

// readEx with a 100 ms time-out; the count read (0 on time-out or error) is
// also stored through count when given.  The last argument is ignored.
int ReadFile(int fd, void* buffer, uint32_t length, uint32_t* count, void* overlapped);

// Restores the settings found at the open and closes the port.
void ComReset(char port);
// Closes the port (nothing when it is closed).
void ComClose(char port);

// The termios constant of the speed, or -1 for a rate not in baudtable_qx.
int32_t baud2flag_qx(int32_t speed);

// Millisecond clock: (gettimeofday seconds mod 4096) * 1000 + ms; it wraps
// every 4096 seconds.
int32_t Clock();

#endif  // QX_LNK_MBUS_SER_UX_HPP
