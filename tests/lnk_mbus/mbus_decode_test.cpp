// Decoding of M-Bus answers: the fixed header, every data type, the unit
// tables, dates, the fixed data structure and the fixed-position answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mbus_werte.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// One case for MBusValVar: the record bytes, the value handed over as its second argument, and
// what the call must give back; name only labels the trace.
struct RecordCase {
    const char* name;
    Bytes record;
    unsigned char ci;
    double value;
    std::string text;
    uint32_t status;
    // The record length the decoder reports through MBusLastAnz, as DecodeVar reads it back.
    int32_t length;
};

// Decodes the record with MBusValVar from a zero-cleared buffer, as the
// polling hands it over.
struct Decoded {
    double value;
    std::string text;
    uint32_t status;
    // Stays -1 when the call never sets MBusLastAnz, because DecodeVar resets it first.
    int32_t length;
};

// Copies the record into a fresh 300-byte buffer and decodes from its start, so bytes past the
// record read as zero. The record must be no longer than 300 bytes or the memcpy overruns.
Decoded DecodeVar(const Bytes& record, unsigned char ci) {
    // The cases expect lengths up to 257 (special_function), below the buffer's 300, so every byte
    // the reported length covers lies inside this buffer.
    Bytes buffer(300, 0);
    std::memcpy(buffer.data(), record.data(), record.size());
    const char* text = nullptr;
    // A sentinel no case expects: a status left at it would show the call never wrote one.
    uint32_t status = 0xDEAD;
    // MBusLastAnz is shared state, so it is reset here to keep one call's length from passing for
    // the next one's.
    MBusLastAnz = -1;
    const double value = MBusValVar(buffer.data(), static_cast<char>(ci), &text, &status);
    // A null text becomes "<null>" because building a std::string from a null pointer is undefined
    // behaviour.
    return {value, text != nullptr ? text : "<null>", status, MBusLastAnz};
}

// Built once on first call and shared by reference with both MBusValVar tests below.
const std::vector<RecordCase>& RecordCases() {
    static const std::vector<RecordCase> cases = {
        // The worked records.
        {"int32_volume", {0x04, 0x13, 0x39, 0x30, 0x00, 0x00}, 0x72, 12.345, " m3", 0, 6},
        {"bcd8_energy", {0x0C, 0x06, 0x78, 0x56, 0x34, 0x12}, 0x72, 12345678e3, " Wh", 0, 6},
        {"bcd8_energy_msb_first", {0x0C, 0x06, 0x78, 0x56, 0x34, 0x12}, 0x76, 78563412e3, " Wh", 0, 6},
        {"date_g", {0x02, 0x6C, 0x0F, 0x33}, 0x72, 45366.0, "15.03.24", 0, 4},
        {"date_f", {0x04, 0x6D, 0x1E, 0x0A, 0x0F, 0x33}, 0x72, 45366.4375, "15.03.24 10:30", 0, 6},
        {"digital_input", {0x01, 0xFD, 0x1B, 0x01}, 0x72, 1.0, " D/I", 0, 4},
        {"dif_extension", {0x84, 0x10, 0x13, 0x39, 0x30, 0x00, 0x00}, 0x72, 12.345, " m3", 0, 7},
        // "spec FKT": the link's text for a record of special-function data.
        {"special_function", {0x0F, 0x01, 0x02, 0x03}, 0x72, 0.0, "spec FKT", kMBusNoValue, 257},
        // Every data type.
        {"no_data", {0x00, 0x79}, 0x72, 0.0, "No DATA", kMBusNoValue, 2},
        {"selection_no_data", {0x08, 0x79}, 0x72, 0.0, "No DATA", kMBusNoValue, 2},
        {"uint8", {0x01, 0x13, 0xFB}, 0x72, 0.251, " m3", 0, 3},
        {"int16_negative", {0x02, 0x2B, 0xFE, 0xFF}, 0x72, -2.0, " W", 0, 4},
        {"uint24", {0x03, 0x03, 0x01, 0x02, 0xF3}, 0x72, 15925761.0, " Wh", 0, 5},
        {"int32_negative", {0x04, 0x2B, 0xFF, 0xFF, 0xFF, 0xFF}, 0x72, -1.0, " W", 0, 6},
        {"float", {0x05, 0x5B, 0x00, 0x00, 0xAC, 0x41}, 0x72, 21.5, "flow deg C", 0, 6},
        {"int48_top_bit_cleared", {0x06, 0x04, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF}, 0x72, 10.0, " Wh", 0, 8},
        {"int64", {0x07, 0x03, 0x10, 0, 0, 0, 0, 0, 0, 0}, 0x72, 16.0, " Wh", 0, 10},
        {"bcd2", {0x09, 0x5F, 0x42}, 0x72, 42.0, "return deg C", 0, 3},
        {"bcd4", {0x0A, 0x62, 0x34, 0x12}, 0x72, 123.4, " deg C", 0, 4},
        {"bcd4_msb_first", {0x0A, 0x62, 0x34, 0x12}, 0x76, 341.2, " deg C", 0, 4},
        {"bcd6", {0x0B, 0x3B, 0x56, 0x34, 0x12}, 0x72, 123.456, " m3/h", 0, 5},
        {"bcd12", {0x0E, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}, 0x72, 100000000001e4, " Wh", 0, 8},
        {"bcd_nibble_e_is_no_exponent", {0x0A, 0x13, 0x05, 0x1E}, 0x72, 0.001, " m3", 0, 4},
        {"bcd_negative", {0x0A, 0x13, 0x05, 0xF1}, 0x72, -0.105, " m3", 0, 4},
        {"bcd_negative_temperature_difference", {0x0A, 0x62, 0x18, 0xF0}, 0x72, -1.8, " deg C", 0, 4},
        {"bcd_negative_one_byte", {0x09, 0x2B, 0xF7}, 0x72, -7.0, " W", 0, 3},
        {"bcd_error_digits", {0x0C, 0x2B, 0xBD, 0xEB, 0xDD, 0xDD}, 0x72, 0.0, " W", 0, 6},
        {"variable_length_text", {0x0D, 0x78, 0x03, 'a', 'b', 'c'}, 0x72, 0.0, " sernr. ", kMBusNoValue, 6},
        // The primary VIF table.
        {"joule", {0x01, 0x0B, 0x02}, 0x72, 2000.0, " J", 0, 3},
        {"kilogram", {0x01, 0x19, 0x07}, 0x72, 0.07, " kg", 0, 3},
        {"on_time_hour", {0x01, 0x22, 0x07}, 0x72, 7.0, "On Time hour", 0, 3},
        {"operating_time_day", {0x01, 0x27, 0x07}, 0x72, 7.0, "Oper. Time day", 0, 3},
        {"joule_per_hour", {0x01, 0x30, 0x07}, 0x72, 7.0, " J/H", 0, 3},
        {"cubic_metre_per_minute", {0x01, 0x47, 0x07}, 0x72, 7.0, " m3/min", 0, 3},
        {"cubic_metre_per_second", {0x01, 0x48, 0x07}, 0x72, 7e-9, " m3/s", 0, 3},
        {"mass_flow", {0x01, 0x55, 0x07}, 0x72, 700.0, " m3/h", 0, 3},
        {"external_temperature", {0x01, 0x66, 0x07}, 0x72, 0.7, " Kelvin", 0, 3},
        {"pressure", {0x01, 0x69, 0x07}, 0x72, 0.07, " bar", 0, 3},
        {"hca_units", {0x01, 0x6E, 0x07}, 0x72, 7.0, " UNITS H.C.A", 0, 3},
        {"reserved", {0x01, 0x6F, 0x07}, 0x72, 7.0, " reserved", 0, 3},
        {"time_point_dashes", {0x01, 0x74, 0x07}, 0x72, 7.0, " ---- ", 0, 3},
        {"no_text_of_its_own", {0x01, 0x7A, 0x07}, 0x72, 7.0, "NOT Assigned", 0, 3},
        {"vif_extension_skipped", {0x04, 0x93, 0x3C, 0x39, 0x30, 0x00, 0x00}, 0x72, 12.345, " m3", 0, 7},
        // The 0xFD table.
        {"error_flag", {0x01, 0xFD, 0x17, 0x05}, 0x72, 5.0, " error flag", 0, 4},
        {"digital_output", {0x01, 0xFD, 0x1A, 0x05}, 0x72, 5.0, " D/O", 0, 4},
        {"fd_blank", {0x01, 0xFD, 0x3A, 0x05}, 0x72, 5.0, " ", 0, 4},
        {"fd_other", {0x01, 0xFD, 0x0E, 0x05}, 0x72, 5.0, " ---- ", 0, 4},
        // The 0xFB table.
        {"megawatt", {0x01, 0xFB, 0x28, 0x05}, 0x72, 0.5, " MW", 0, 4},
        {"gigajoule_per_hour", {0x01, 0xFB, 0x31, 0x05}, 0x72, 5.0, " GJ/h", 0, 4},
        {"flow_deg_f", {0x01, 0xFB, 0x5A, 0x05}, 0x72, 0.5, " flow deg F", 0, 4},
        {"fb_5c", {0x01, 0xFB, 0x5C, 0x05}, 0x72, 0.005, " flow deg C", 0, 4},
        {"diff_deg_f", {0x01, 0xFB, 0x63, 0x05}, 0x72, 5.0, " diff deg F", 0, 4},
        {"fb_64", {0x01, 0xFB, 0x65, 0x05}, 0x72, 0.05, " diff deg C", 0, 4},
        {"limit_deg_f", {0x01, 0xFB, 0x71, 0x05}, 0x72, 0.05, " limit deg F", 0, 4},
        {"limit_deg_c", {0x01, 0xFB, 0x77, 0x05}, 0x72, 5.0, " limit deg C", 0, 4},
        {"cumulated_max_power", {0x01, 0xFB, 0x7F, 0x05}, 0x72, 50000.0, " cum max pow W", 0, 4},
        {"fb_other_unscaled", {0x01, 0xFB, 0x01, 0x05}, 0x72, 5.0, " ---- ", 0, 4},
    };
    return cases;
}

// Checks every field of every case; SCOPED_TRACE puts the case name on each failure, and
// EXPECT_DOUBLE_EQ allows a few ULPs so scaled values such as 12.345 match despite rounding.
void ExpectDecoded(const std::vector<RecordCase>& cases) {
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeVar(c.record, c.ci);
        EXPECT_DOUBLE_EQ(d.value, c.value);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.length, c.length);
    }
}

TEST(MBusValVar, DecodesRecordsOfEveryTypeAndUnit) { ExpectDecoded(RecordCases()); }

// DecodeRecord sees only the record's own bytes while DecodeVar sees them padded with zeros; both
// must agree on the length, and on value, text and status whenever the record fits.
TEST(MBusValVar, BoundedDecodingAgreesWithTheBufferDecoding) {
    for (const RecordCase& c : RecordCases()) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeVar(c.record, c.ci);
        const mbus::Record r = mbus::DecodeRecord(c.record, c.ci);
        EXPECT_EQ(r.length, d.length);
        // A record is complete exactly when its reported length fits in the bytes given;
        // special_function reports 257 from 4 bytes, so only its length is compared.
        EXPECT_EQ(r.complete, r.length <= static_cast<int32_t>(c.record.size()));
        if (r.complete) {
            EXPECT_DOUBLE_EQ(r.value, d.value);
            EXPECT_EQ(std::string(r.text), d.text);
            EXPECT_EQ(r.status, d.status);
        }
    }
}

// Extension chains and plain-text units are passed over whole, so the data
// and the next record are read from where the meter put them.
TEST(MBusValVar, PassesOverWholeExtensionChainsAndPlainTextUnits) {
    // Each expected length covers the whole chain or text, for example fd_chain reports all 7
    // bytes. variable_float_block and idle_filler are the odd ones: 19 from 3 bytes, and 1 from 2.
    const std::vector<RecordCase> cases = {
        {"fd_chain", {0x02, 0xFD, 0x9B, 0x85, 0x05, 0x07, 0x00}, 0x72, 7.0, " D/I", 0, 7},
        {"fb_chain", {0x01, 0xFB, 0xA8, 0x05, 0x09}, 0x72, 0.9, " MW", 0, 5},
        {"any_vif_chain", {0x02, 0xFE, 0x85, 0x01, 0x09, 0x00}, 0x72, 9.0, "NOT Assigned", 0, 6},
        {"manufacturer_vif_chain", {0x01, 0xFF, 0x81, 0x02, 0x04}, 0x72, 4.0, "NOT Assigned", 0, 5},
        {"plain_text", {0x02, 0x7C, 0x03, 'H', 'R', '%', 0x22, 0x15}, 0x72, 5410.0, "NOT Assigned", 0, 8},
        {"plain_text_with_extension",
         {0x02, 0xFC, 0x03, 'H', 'R', '%', 0x74, 0x22, 0x15},
         0x72,
         5410.0,
         "NOT Assigned",
         0,
         9},
        {"variable_plain_text",
         {0x0D, 0x7C, 0x02, 'D', 'I', 0x03, 'x', 'y', 'z'},
         0x72,
         0.0,
         "Vari LEN",
         kMBusNoValue,
         9},
        {"variable_binary", {0x0D, 0x13, 0xE2, 0x01, 0x02}, 0x72, 0.0, " m3", kMBusNoValue, 5},
        {"variable_float_block", {0x0D, 0x13, 0xF0}, 0x72, 0.0, " m3", kMBusNoValue, 19},
        {"idle_filler", {0x2F, 0x2F}, 0x72, 0.0, "spec FKT", kMBusNoValue, 1},
    };
    ExpectDecoded(cases);
}

// Every year bit is used: high nibble 15 and low bits 7 give 2127.
TEST(MBusValVar, DatesUseAllYearBits) {
    const Decoded g = DecodeVar({0x02, 0x6C, 0xE1, 0xF1}, 0x72);
    EXPECT_EQ(g.text, "01.01.27");
    EXPECT_DOUBLE_EQ(g.value, 82912.0);
    const Decoded f = DecodeVar({0x04, 0x6D, 0x3B, 0x17, 0xE1, 0xF1}, 0x72);
    EXPECT_EQ(f.text, "01.01.27 23:59");
    // The f form adds the time of day as a fraction of a day: 23:59 is 1439 minutes, 1439/1440
    // added to the day count 82912.
    EXPECT_DOUBLE_EQ(f.value, 82912.0 + (23 * 60 + 59) / 1440.0);
}

// Needs no expected values, since only the complete flag is checked.
struct CutCase {
    const char* name;
    Bytes bytes;
};

// A record whose declared bytes run past what was received is reported cut
// short, and nothing beyond the given bytes is read (ASan checks the copy).
TEST(DecodeRecord, RecordsRunningPastTheBytesAreCutShort) {
    const std::vector<CutCase> cases = {
        {"data", {0x04, 0x13, 0x39, 0x30}},
        {"dif_chain", {0x84, 0x80, 0x80}},
        {"vif_missing", {0x04}},
        {"vif_chain", {0x04, 0x93, 0xBC, 0x80}},
        {"fd_chain", {0x02, 0xFD, 0x9B}},
        {"plain_text", {0x02, 0x7C, 0x20, 'a', 'b'}},
        {"plain_text_length_missing", {0x02, 0xFC}},
        {"variable_length", {0x0D, 0x13, 0x0A, 'a'}},
        {"variable_length_byte_missing", {0x0D, 0x13}},
        {"variable_reserved", {0x0D, 0x13, 0xF9, 0, 0, 0, 0, 0}},
        {"special_function", {0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"bcd12", {0x0E, 0x07, 0x01, 0x00, 0x00}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate vector sized to the bytes exactly, so the span passed on ends where the
        // allocation ends.
        const std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        const mbus::Record r = mbus::DecodeRecord(std::span<const unsigned char>(exact.data(), exact.size()), 0x72);
        EXPECT_FALSE(r.complete);
    }
    // An empty span gives an incomplete record too.
    EXPECT_FALSE(mbus::DecodeRecord({}, 0x72).complete);
}

// The answer is a 15-byte fixed header followed by five records; the visitor returns true to keep
// walking.
TEST(WalkRecords, StepsRecordByRecordAndEndsAtARecordCutShort) {
    Bytes ud = {0x08, 0x05, 0x72, 0x78, 0x56, 0x34, 0x12, 0x21, 0x04, 0x07, 0x04, 0x01, 0x00, 0x00, 0x00};
    const Bytes records[] = {
        {0x04, 0x13, 0x39, 0x30, 0x00, 0x00},
        {0x02, 0xFD, 0x9B, 0x85, 0x05, 0x07, 0x00},
        {0x2F},
        {0x02, 0xFC, 0x03, 'H', 'R', '%', 0x74, 0x22, 0x15},
        {0x0C, 0x06, 0x78, 0x56},  // cut short
    };
    // Starts follow from the record sizes: 15, then 15+6=21, 21+7=28, 28+1=29 and 29+9=38.
    for (const Bytes& r : records) ud.insert(ud.end(), r.begin(), r.end());
    std::vector<size_t> starts;
    std::vector<bool> complete;
    std::vector<double> values;
    // The position must equal the visits so far, so positions run from 0 with no gap.
    const int n = mbus::WalkRecords(ud, [&](int position, size_t start, const mbus::Record& r) {
        EXPECT_EQ(position, static_cast<int>(starts.size()));
        starts.push_back(start);
        complete.push_back(r.complete);
        values.push_back(r.value);
        return true;
    });
    // The cut record is still visited and counted, marked incomplete, and the walk ends after it.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(starts, (std::vector<size_t>{15, 21, 28, 29, 38}));
    EXPECT_EQ(complete, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_DOUBLE_EQ(values[0], 12.345);
    EXPECT_DOUBLE_EQ(values[1], 7.0);
    // values[2] is left unchecked; the fourth record gives the same 5410 as the plain-text case
    // above.
    EXPECT_DOUBLE_EQ(values[3], 5410.0);
}

TEST(WalkRecords, HeaderOnlyAnswerHasNoRecords) {
    const Bytes ud(15, 0);
    int visits = 0;
    // The comma expression counts the visit and returns true; with only 15 bytes the visitor never
    // runs.
    EXPECT_EQ(mbus::WalkRecords(ud, [&](int, size_t, const mbus::Record&) { return ++visits, true; }), 0);
    EXPECT_EQ(visits, 0);
}

TEST(MBusFixedHeaderM1, ReadsIdentManufacturerAndHeaderBytes) {
    const Bytes ud = {0x08, 0x05, 0x72, 0x78, 0x56, 0x34, 0x12, 0x21, 0x04, 0x07, 0x04, 0x2A, 0x10, 0xAB, 0xCD};
    uint32_t ident = 0;
    char padr = 0, version = 0, medium = 0, status = 0;
    // Four chars hold the three letters and the terminating zero.
    char manuf[4] = {};
    uint16_t sign = 0;
    // A return of 0 is the expected success result; every out-parameter starts at zero so each
    // check sees a value the call wrote.
    EXPECT_EQ(MBusFixedHeaderM1(ud.data(), &ident, &padr, manuf, &version, &medium, &status, &sign), 0);
    EXPECT_EQ(ident, 12345678u);
    EXPECT_EQ(padr, 5);
    EXPECT_STREQ(manuf, "AAA");
    EXPECT_EQ(version, 7);
    EXPECT_EQ(medium, 4);
    EXPECT_EQ(status, 0x10);
    EXPECT_EQ(sign, 0xABCD);

    // A real maker's code and an identification number with leading zeros.
    const Bytes ud2 = {0x08, 0x01, 0x72, 0x23, 0x15, 0x01, 0x09, 0x77, 0x04, 0x14, 0x07, 0x25, 0x00, 0x00, 0x00};
    char manuf2[4] = {};
    // The ident bytes 23 15 01 09 give 9011523: the leading zero of the eight digits is dropped in
    // the number.
    MBusFixedHeaderM1(ud2.data(), &ident, &padr, manuf2, &version, &medium, &status, &sign);
    EXPECT_EQ(ident, 9011523u);
    EXPECT_STREQ(manuf2, "ACW");
}

// One first-counter case: the unit byte, the four counter bytes, the value passed as the ci
// argument, and the expected value and text.
struct FixCase {
    unsigned char unit;
    Bytes counter;
    unsigned char ci;
    double value;
    const char* text;
};

// The two unit-7 cases hold the counter bytes in opposite orders under 0x73 and 0x77 and must both
// give 123400, so the ci argument selects the byte order.
TEST(MBusValFix, FirstCounterByUnitCode) {
    const std::vector<FixCase> cases = {
        {44, {0x34, 0x12, 0x00, 0x00}, 0x73, 1234.0, " m3    "},
        {44 | 0x40, {0x34, 0x12, 0x00, 0x00}, 0x73, 1234.0, " m3    "},  // medium bits are not the unit
        {41, {0x34, 0x12, 0x00, 0x00}, 0x73, 1.234, " m3    "},
        {7, {0x34, 0x12, 0x00, 0x00}, 0x73, 123400.0, " kWh   "},
        {7, {0x00, 0x00, 0x12, 0x34}, 0x77, 123400.0, " kWh   "},
        {0, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, " h,m,s "},
        {1, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, " D,M,Y "},
        {40, {0x01, 0x00, 0x00, 0x00}, 0x73, 100.0, " ml    "},
        {52, {0x01, 0x00, 0x00, 0x00}, 0x73, 100.0, " l/h   "},
        {56, {0x00, 0x25, 0x00, 0x00}, 0x73, 2.5, " Grad C"},
        {57, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, " HCA   "},
        {60, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, " res   "},
        {62, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, " same  "},
        {63, {0x01, 0x00, 0x00, 0x00}, 0x73, 1.0, "       "},
    };
    for (const FixCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.unit));
        // The unit sits at offset 1 and the counter starts at offset 3; the bytes at offsets 0 and
        // 2 stay zero.
        Bytes p = {0x00, c.unit, 0x00};
        p.insert(p.end(), c.counter.begin(), c.counter.end());
        const char* text = nullptr;
        // Starts at 99 so the expected 0 proves the call wrote the status.
        uint32_t status = 99;
        EXPECT_DOUBLE_EQ(MBusValFix(p.data(), static_cast<char>(c.ci), &text, &status), c.value);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(status, 0u);
    }
}

// layout picks the byte positions, code the unit, and status_byte the byte a nonzero value of
// which the cases expect to mark the value unusable.
struct SixCase {
    int32_t layout;
    unsigned char code;
    unsigned char status_byte;
    double value;
    const char* text;
    uint32_t status;
};

// Every case stores the same four bytes 00 00 30 39, 0x3039 = 12345 read big-endian, so the
// expected values show the scale of each code: 4 gives 123450, 21 gives 1234500.
TEST(MBusVal6EA, ValueAtFixedPositionsBigEndian) {
    const std::vector<SixCase> cases = {
        {0, 0, 0, 12345.0, " Wh    ", 0},
        {0, 4, 0, 123450.0, " kWh   ", 0},
        {0, 7, 1, 123450.0, " MWh   ", kMBusNoValue},
        {0, 12, 0, 12345.0, " ????? ", 0},
        {1, 21, 0, 1234500.0, " l     ", 0},
        {1, 22, 0x80, 12345.0, " m3    ", kMBusNoValue},
        {1, 23, 0, 12345.0, " ---- ", kMBusNoValue},  // beyond the table: unscaled, not usable
        {0, 0xFF, 0, 12345.0, " ---- ", kMBusNoValue},
    };
    for (const SixCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << "/" << static_cast<int>(c.code));
        // Filled with 0xEE so only the positions set below carry meaning; layout 0 has status,
        // code and value at 10, 11 and 12, layout 1 at 20, 21 and 16.
        Bytes p(24, 0xEE);
        const size_t code_at = c.layout == 0 ? 11 : 21;
        const size_t value_at = c.layout == 0 ? 12 : 16;
        const size_t status_at = c.layout == 0 ? 10 : 20;
        p[code_at] = c.code;
        // Status bytes 1 and 0x80 both give kMBusNoValue while the value is still scaled, as do
        // the codes 23 and 0xFF left unscaled.
        p[status_at] = c.status_byte;
        p[value_at] = 0x00;
        p[value_at + 1] = 0x00;
        p[value_at + 2] = 0x30;
        p[value_at + 3] = 0x39;
        const char* text = nullptr;
        uint32_t status = 99;
        // The ci argument is 0x72 in every case; only the layout argument changes where the fields
        // are read.
        EXPECT_DOUBLE_EQ(MBusVal6EA(p.data(), 0x72, c.layout, &text, &status), c.value);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace
