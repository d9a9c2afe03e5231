// Polling the configured meters of the M-Bus link into raw-value slots.
#ifndef QX_LNK_MBUS_MBUS_POLL_HPP
#define QX_LNK_MBUS_MBUS_POLL_HPP

#include <cstdint>
#include <span>

#include "qx.h"

// Globals of the link program, set by the attach.
extern VelmoSystem* MSys;
extern Rohwerte* MRoh;
extern Rohwerte* mmfRoh;  // the same slots under the link's older name
extern Tags* MTag;
// Debug level: 0 quiet, 1 results, 2 also hex dumps of the answers.
extern int32_t Debug;

// The serial port the link uses.
inline constexpr char kMBusPort = 0;

// Polls one meter: selects it by secondary address when the primary address
// is 253, requests its user data, writes the chosen records times the factor
// into the raw slots (with MBusKonfig.TimeOut as validity) and releases it.
// *value receives the last value written, or the missing value.
void ReadMBusData(char port, int32_t echo, uint32_t secAdr, unsigned char pAdr, int32_t valIdx, int32_t roh,
                  double faktor, double* value);

// Writes the records of the user data (C field first) that the value index
// chooses, times the factor, into the raw slots from roh on.  Records cut
// short by the end of the data are not written.  *value receives the last
// value written (it is left alone when none is).  Returns the count written.
int MBusTakeRecords(std::span<const unsigned char> ud, int32_t valIdx, int32_t roh, double faktor, double* value);

// Opens the configured device on the port at the configured speed, 8E1, and
// releases any selected meter (SND_NKE to 253 without waiting).
void MBusOpenLine(char port);

// One polling pass: every configured meter once, in configuration order.
// Returns the number of meters that delivered a value.
int MBusPollPass(char port);

#endif  // QX_LNK_MBUS_MBUS_POLL_HPP
