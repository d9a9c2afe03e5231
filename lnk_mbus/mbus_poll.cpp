// Polling of the M-Bus meters.
#include "mbus_poll.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <span>

#include "mbus_konfi.hpp"
#include "mbus_telegram.hpp"
#include "mbus_werte.hpp"
#include "ser_ux.hpp"

// These are defined here and declared extern in mbus_poll.hpp. MSys and MRoh go to InfoRoh and
// SetRoh for every value written, so they must be set before the first pass.
VelmoSystem* MSys = nullptr;
Rohwerte* MRoh = nullptr;
Rohwerte* mmfRoh = nullptr;
Tags* MTag = nullptr;
// Debug starts at 0, so nothing is printed to the monitor until a level is set.
int32_t Debug = 0;

namespace {

// The buffer is larger than the kMBusMaxUserData (255) passed as maxlen, so the answer check's
// clearing and copying of maxlen bytes stay inside it.
constexpr int kReceiveBuffer = 300;

// Each byte takes three characters ("XX-"). A line is printed after 16 bytes or at the last byte,
// so 20 bytes give one line of 16 and one of 4; 48 characters plus the terminator fill the array.
void dump_answer(const unsigned char* ud, int count) {
    char line[16 * 3 + 1];
    int used = 0;
    for (int i = 0; i < count; ++i) {
        std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%2.2X-", ud[i]);
        used += 3;
        if (used == 16 * 3 || i + 1 == count) {
            ux_print_moni("%s\n", line);
            used = 0;
        }
    }
}

// The header fields are read up to ud[14]. The receive buffer is zero-filled and at least 255
// bytes, so a short answer shows zeros here.
void print_header(const unsigned char* ud) {
    uint32_t ident = 0;
    char padr = 0, version = 0, medium = 0, status = 0;
    char manuf[4] = {};
    uint16_t sign = 0;
    MBusFixedHeaderM1(ud, &ident, &padr, manuf, &version, &medium, &status, &sign);
    ux_print_moni(" Ident : %d PAdr: %d  Manuf. : %s  Medium %X Version %X Status %X Sign %d\n",
                  static_cast<int>(ident), static_cast<unsigned char>(padr), manuf, static_cast<unsigned char>(medium),
                  static_cast<unsigned char>(version), static_cast<unsigned char>(status), sign);
}

}  // namespace

int MBusTakeRecords(std::span<const unsigned char> ud, int32_t valIdx, int32_t roh, double faktor, double* value) {
    // Records to take: position valIdx alone, or the first -valIdx.
    const int64_t first = valIdx >= 0 ? valIdx : 0;
    // For valIdx=2 only position 2 is taken (first=last=2). For valIdx=-3, positions 0 to 2 are
    // taken (last = 3-1).
    const int64_t last = valIdx >= 0 ? valIdx : -int64_t{valIdx} - 1;
    int written = 0;
    mbus::WalkRecords(ud, [&](int position, std::size_t start, const mbus::Record& r) {
        if (Debug > 0) {
            ux_print_moni("Wert %d: %15.15g [%s] %X %d(%d)\n", position, r.value, r.text, r.status,
                          static_cast<int>(start), static_cast<int>(start) + r.length);
        }
        // A record cut short by the end of the answer is never written.
        if (r.complete && position >= first && position <= last) {
            // A non-negative index always writes to roh itself; a negative one spreads the records
            // over roh+position.
            const int32_t slot = roh + (valIdx >= 0 ? 0 : position);
            *value = r.value * faktor;
            InfoRoh(MSys, MRoh, slot, r.text);
            SetRoh(MSys, MRoh, MBusKonfig.TimeOut, slot, *value, 0);
            ++written;
        }
        // Without debug output the walk can stop after the last record taken.
        return Debug > 0 || position < last;
    });
    return written;
}

void ReadMBusData(char port, int32_t echo, uint32_t secAdr, unsigned char pAdr, int32_t valIdx, int32_t roh,
                  double faktor, double* value) {
    *value = GetNan();
    // The result of the selection is only printed; REQ_UD2 is sent even when the selection was not
    // acknowledged.
    if (pAdr == kMBusAddrSecondary) {
        const int selected =
            MBus_SEND_UD_SEC(port, echo, kMBusAddrSecondary, kMBusCiSelect, secAdr, 0xFF, 0xFF, 0xFF, 0xFF);
        if (Debug > 0) ux_print_moni("UD_SEC:= %d\n", selected);
    }

    std::array<unsigned char, kReceiveBuffer> buffer{};
    const int count = MBus_REQ_UD2(port, echo, pAdr, kMBusReqUd2, kMBusMaxUserData, buffer.data());
    if (Debug > 0) ux_print_moni("REQ_UD2 = %d\n", count);

    // Zero and the negative result codes skip decoding, but the release below is still sent.
    if (count > 0) {
        if (Debug >= 2) dump_answer(buffer.data(), count);
        if (Debug > 0) print_header(buffer.data());
        MBusTakeRecords(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(count)), valIdx, roh,
                        faktor, value);
    }

    // This release waits for the 0xE5 acknowledgement; with pAdr 253 it releases the meter
    // selected above.
    const int released = MBus_SEND_NKE(port, echo, pAdr, 1);
    if (Debug > 0) ux_print_moni("SEND_NKE:= %d\n", released);
}

void MBusOpenLine(char port) {
    // The descriptor is only printed, and the line settings follow even when opening failed.
    const int fd = ComInitUX(port, MBusKonfig.Com);
    if (Debug > 0) ux_print_moni("Open %s %d : %d \n", MBusKonfig.Com, static_cast<int>(port), fd);
    ComSetState(port, MBusKonfig.Baud, 8, 1, 'E');
    const int released = MBus_SEND_NKE(port, MBusKonfig.Echo, kMBusAddrSecondary, 0);
    ux_print_moni("SEND_NKE:= %d\n", released);
}

int MBusPollPass(char port) {
    int delivered = 0;
    // Both limits are checked, so an AnzDev larger than the Dev array is never read past its end.
    for (int i = 0; i < MBusKonfig.AnzDev && i < kMBusMaxDevices; ++i) {
        const MBUSDev& dev = MBusKonfig.Dev[i];
        double value = 0.0;
        ReadMBusData(port, MBusKonfig.Echo, dev.SecAdr, dev.PAdr, dev.ValIdx, dev.Roh, dev.Faktor, &value);
        if (IsNan(value)) continue;
        ++delivered;
        if (Debug > 0) {
            // The monitor line is stamped in UTC, to the minute.
            const time_t now = time(nullptr);
            struct tm utc {};
            gmtime_r(&now, &utc);
            ux_print_moni("\"%4.4d-%2.2d-%2.2d %2.2d:%2.2d\",%-.15g,%s\n", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, value, dev.Typ);
        }
    }
    return delivered;
}
