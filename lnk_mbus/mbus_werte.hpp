// M-Bus value decoding: the fixed header of a long answer, the records of the
// variable data structure, the fixed data structure and a meter answer with
// fixed positions and big-endian values.
#ifndef QX_LNK_MBUS_MBUS_WERTE_HPP
#define QX_LNK_MBUS_MBUS_WERTE_HPP

#include <cstddef>
#include <cstdint>
#include <span>

// A unit-table entry: the text and the power of ten applied to the raw number.
struct Einheiten {
    const char* Text;
    int32_t Faktor;
};

// Medium and unit bytes of the fixed data structure.
struct MediumUnit {
    unsigned unit1 : 6;
    unsigned med1 : 2;
    unsigned unit2 : 6;
    unsigned med2 : 2;
};

// Status of a record that carries no usable number (the expired bit).
inline constexpr uint32_t kMBusNoValue = 0x2000000u;

// Length in bytes of the record last decoded by MBusValVar.
extern int32_t MBusLastAnz;

// Reads the fixed header of the user data (which start with the C field).
// manuf receives three letters; the caller passes a cleared 4-byte buffer.
int MBusFixedHeaderM1(const unsigned char* ud, uint32_t* ident, char* padr, char* manuf, char* version, char* medium,
                      char* status, uint16_t* sign);

// Decodes the record whose DIF is at p and sets MBusLastAnz to its length.
// Reads only the bytes the record declares: the caller's buffer must hold
// them (a zero-cleared buffer beyond the received bytes ends every extension
// chain).  The record walk of the polling uses mbus::DecodeRecord instead.
double MBusValVar(const unsigned char* p, char ci, const char** text, uint32_t* status);

// The first counter of the fixed data structure; p at its status byte.
double MBusValFix(const unsigned char* p, char ci, const char** text, uint32_t* status);

// A value at fixed positions of an answer, big-endian; layout 0 or other.
double MBusVal6EA(const unsigned char* p, char ci, int32_t layout, const char** text, uint32_t* status);

namespace mbus {

// One decoded record of the variable data structure.
struct Record {
    double value = 0.0;
    const char* text = "";
    uint32_t status = 0;
    int32_t length = 0;     // bytes from the DIF to the end of the data, as the record declares
    bool complete = false;  // every declared byte lies within the bytes given
    unsigned char dif = 0;
    unsigned char vif = 0;   // primary VIF as sent (a plain-text VIF keeps 0x7C/0xFC)
    unsigned char vife = 0;  // first VIF extension, 0 when there is none
};

// Decodes the record at the start of bytes without reading past them.
Record DecodeRecord(std::span<const unsigned char> bytes, unsigned char ci);

// The record of the variable data structure at each position of the user
// data (C field first), from the first record after the fixed header to the
// end of the data or to the first record cut short, which is reported with
// complete == false and ends the walk.  visit(position, start, record) returns
// false to stop early.  Returns the number of records visited.
template <class Visit>
int WalkRecords(std::span<const unsigned char> userData, Visit&& visit);

inline constexpr std::size_t kFirstRecord = 15;  // C, A, CI and the 12-byte header

template <class Visit>
int WalkRecords(std::span<const unsigned char> userData, Visit&& visit) {
    if (userData.size() <= kFirstRecord) return 0;
    const unsigned char ci = userData[2];
    int position = 0;
    std::size_t start = kFirstRecord;
    while (start < userData.size()) {
        const Record record = DecodeRecord(userData.subspan(start), ci);
        const bool go_on = visit(position, start, record);
        ++position;
        if (!record.complete || !go_on) break;
        start += static_cast<std::size_t>(record.length);
    }
    return position;
}

}  // namespace mbus

#endif  // QX_LNK_MBUS_MBUS_WERTE_HPP
