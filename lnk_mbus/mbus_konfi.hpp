// Configuration of the M-Bus link: the serial line, the pass timing and up to
// ten meters, read from the link's INI file.
#ifndef QX_LNK_MBUS_MBUS_KONFI_HPP
#define QX_LNK_MBUS_MBUS_KONFI_HPP

#include <cstdint>

inline constexpr int kMBusMaxDevices = 10;
inline constexpr int kMBusTypChars = 10;  // label characters kept
inline constexpr int kMBusComChars = 40;  // device path characters kept

// One meter.
struct MBUSDev {
    char Typ[kMBusTypChars + 1];  // free label, always terminated
    int32_t Roh;                  // first raw-value slot written
    unsigned char PAdr;           // primary address, 253: by secondary address
    uint32_t SecAdr;              // identification number in BCD (INI digits read as hex)
    int32_t ValIdx;               // n >= 0: record n; -n: records 0..n-1
    double Faktor;                // applied to the decoded value
};

// The link's configuration.
struct MBUSData {
    char Com[kMBusComChars + 1];  // serial device, always terminated
    int32_t Echo;                 // 1: the line returns every sent byte
    int32_t Baud;
    int32_t Debug;
    int32_t AnzDev;   // meters configured
    int32_t Cycle;    // seconds between passes; <= 0: none
    int32_t TimeOut;  // validity of a written raw value; <= 0: no expiry
    MBUSDev Dev[kMBusMaxDevices];
};

extern MBUSData MBusKonfig;

// Clears MBusKonfig and fills it from the INI file: sections "Common..." for
// the line and timing, up to ten sections "MBUS=..." for the meters.  0, or -1
// when the file is missing (the configuration then stays cleared).
int ReadKonfi(const char* file);

#endif  // QX_LNK_MBUS_MBUS_KONFI_HPP
