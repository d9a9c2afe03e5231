// M-Bus value decoding.
#include "mbus_werte.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qx.h"

int32_t MBusLastAnz = 0;

namespace {

// Dates are formatted here; the next date decoding overwrites the text.
char g_date_text[40];

constexpr const char kNotAssigned[] = "NOT Assigned";
constexpr const char kDashes[] = " ---- ";

// Bounded reader over a record: a byte beyond the bound reads as 0 and marks
// the record as cut short, so the decoding itself never leaves the bytes.
class Bytes {
public:
    Bytes(const unsigned char* p, std::size_t avail) : p_(p), avail_(avail) {}

    unsigned char at(std::size_t i) {
        if (i >= avail_) {
            short_ = true;
            return 0;
        }
        return p_[i];
    }
    // Whether count bytes from i lie within the bound (without reading them).
    bool has(std::size_t i, std::size_t count) const { return i <= avail_ && count <= avail_ - i; }
    void mark_short() { short_ = true; }
    bool cut_short() const { return short_; }

private:
    const unsigned char* p_;
    std::size_t avail_;
    bool short_ = false;
};

double scale(double value, int power) {
    // Dividing by an exact power of ten keeps 12345 * 10^-3 at 12.345.
    double factor = 1.0;
    for (int i = 0; i < (power < 0 ? -power : power); ++i) factor *= 10.0;
    return power < 0 ? value / factor : value * factor;
}

// The BCD digits, most significant first, read as a decimal number.  A
// nibble above 9 ends the number (as a text read would, but a digit E is not
// taken for an exponent); 0xF as the most significant nibble is the minus
// sign meters send for negative values.
double read_bcd(Bytes& b, std::size_t first, int count, bool msb_first) {
    double value = 0.0;
    bool negative = false;
    for (int k = 0; k < count; ++k) {
        const std::size_t index =
            msb_first ? first + static_cast<std::size_t>(k) : first + static_cast<std::size_t>(count - 1 - k);
        const unsigned char byte = b.at(index);
        const unsigned nibbles[2] = {static_cast<unsigned>(byte >> 4), static_cast<unsigned>(byte & 0x0F)};
        for (int n = 0; n < 2; ++n) {
            const unsigned digit = nibbles[n];
            if (k == 0 && n == 0 && digit == 0xF) {
                negative = true;
                continue;
            }
            if (digit > 9) return negative ? -value : value;
            value = value * 10.0 + digit;
        }
    }
    return negative ? -value : value;
}

uint32_t read_le(Bytes& b, std::size_t first, int count) {
    uint32_t v = 0;
    for (int k = count - 1; k >= 0; --k) v = (v << 8) | b.at(first + static_cast<std::size_t>(k));
    return v;
}

// Integer bits of a decoded value, for the date types.
uint32_t value_bits(double value) {
    if (!(value >= -2147483648.0 && value <= 4294967295.0)) return 0;
    const auto whole = static_cast<int64_t>(value);
    return static_cast<uint32_t>(whole);
}

double date_g(uint32_t d, const char** text) {
    const int day = static_cast<int>(d & 0x1F);
    const int month = static_cast<int>((d >> 8) & 0x0F);
    const int year = 2000 + static_cast<int>(((d >> 12) & 0x0F) * 8 + ((d >> 5) & 7));
    std::snprintf(g_date_text, sizeof g_date_text, "%2.2d.%2.2d.%2.2d", day, month, year % 100);
    *text = g_date_text;
    return TimeToJul(time_velmo{year, month, day, 0, 0, 0});
}

double date_f(uint32_t t, const char** text) {
    const int minute = static_cast<int>(t & 0x3F);
    const int hour = static_cast<int>((t >> 8) & 0x1F);
    const int day = static_cast<int>((t >> 16) & 0x1F);
    const int month = static_cast<int>((t >> 24) & 0x0F);
    const int year = 2000 + static_cast<int>((t >> 28) * 8 + ((t >> 21) & 7));
    std::snprintf(g_date_text, sizeof g_date_text, "%2.2d.%2.2d.%2.2d %2.2d:%2.2d", day, month, year % 100, hour,
                  minute);
    *text = g_date_text;
    return TimeToJul(time_velmo{year, month, day, hour, minute, 0});
}

// Unit text and scaling of the 0xFD extension table.
const char* extension_fd(unsigned e) {
    switch (e) {
        case 0x17: return " error flag";
        case 0x1A: return " D/O";
        case 0x1B: return " D/I";
        case 0x3A: return " ";
        default: return kDashes;
    }
}

// Unit text and power of the 0xFB extension table; false when unscaled.
bool extension_fb(unsigned e, const char** text, int* power) {
    const int n1 = static_cast<int>(e & 1) - 1;
    const int n3 = static_cast<int>(e & 3) - 3;
    if (e == 0x28 || e == 0x29) *text = " MW", *power = n1;
    else if (e == 0x30 || e == 0x31) *text = " GJ/h", *power = n1;
    else if (e >= 0x58 && e <= 0x5B) *text = " flow deg F", *power = n3;
    else if (e >= 0x5C && e <= 0x5F) *text = " flow deg C", *power = n3;
    else if (e >= 0x60 && e <= 0x63) *text = " diff deg F", *power = n3;
    else if (e >= 0x64 && e <= 0x67) *text = " diff deg C", *power = n3;
    else if (e >= 0x70 && e <= 0x73) *text = " limit deg F", *power = n3;
    else if (e >= 0x74 && e <= 0x77) *text = " limit deg C", *power = n3;
    else if (e >= 0x78 && e <= 0x7F) *text = " cum max pow W", *power = static_cast<int>(e & 7) - 3;
    else {
        *text = kDashes;
        return false;
    }
    return true;
}

struct VifUnit {
    const char* text;  // null: no text of its own
    int power;
    bool scaled;
};

VifUnit primary_vif(unsigned v) {
    const int n = static_cast<int>(v & 7);
    const int n2 = static_cast<int>(v & 3) - 3;
    static constexpr const char* kOnTime[] = {"On Time sec", "On Time min", "On Time hour", "On Time day"};
    static constexpr const char* kOperTime[] = {"Oper. Time sec", "Oper. Time min", "Oper. Time hour",
                                                "Oper. Time day"};
    if (v <= 0x07) return {" Wh", n - 3, true};
    if (v <= 0x0F) return {" J", n, true};
    if (v <= 0x17) return {" m3", n - 6, true};
    if (v <= 0x1F) return {" kg", n - 3, true};
    if (v <= 0x23) return {kOnTime[v - 0x20], 0, false};
    if (v <= 0x27) return {kOperTime[v - 0x24], 0, false};
    if (v <= 0x2F) return {" W", n - 3, true};
    if (v <= 0x37) return {" J/H", n, true};
    if (v <= 0x3F) return {" m3/h", n - 6, true};
    if (v <= 0x47) return {" m3/min", n - 7, true};
    if (v <= 0x4F) return {" m3/s", n - 9, true};
    if (v <= 0x57) return {" m3/h", n - 3, true};
    if (v <= 0x5B) return {"flow deg C", n2, true};
    if (v <= 0x5F) return {"return deg C", n2, true};
    if (v <= 0x63) return {" deg C", n2, true};
    if (v <= 0x67) return {" Kelvin", n2, true};
    if (v <= 0x6B) return {" bar", n - 3, true};
    if (v == 0x6E) return {" UNITS H.C.A", 0, false};
    if (v == 0x6F) return {" reserved", 0, false};
    if (v >= 0x70 && v <= 0x77) return {kDashes, 0, false};
    if (v == 0x78) return {" sernr. ", 0, false};
    return {nullptr, 0, false};  // 0x79-0x7F: no text of their own (dates are handled apart)
}

// Data bytes of a variable-length record after its length byte; -1 for a
// reserved length byte, whose record end can't be known.
int variable_length(unsigned char lvar) {
    if (lvar <= 0xBF) return lvar;               // text
    if (lvar <= 0xCF) return lvar - 0xC0;        // positive BCD
    if (lvar <= 0xDF) return lvar - 0xD0;        // negative BCD
    if (lvar <= 0xEF) return lvar - 0xE0;        // binary
    if (lvar <= 0xF4) return 4 * (lvar - 0xEC);  // binary, 4 to 32 bytes
    if (lvar == 0xF5) return 48;
    if (lvar == 0xF6) return 64;
    return -1;
}

constexpr unsigned char kFiller = 0x2F;
constexpr int kSpecialFunctionBytes = 255;
// The text a record without a value gets: the meter's special-function data
// or an idle filler byte ("special function", abbreviated as meters show it).
constexpr const char kSpecialFunctionText[] = "spec FKT";

mbus::Record decode(const unsigned char* p, std::size_t avail, unsigned char ci) {
    mbus::Record r;
    Bytes b(p, avail);
    std::size_t i = 0;

    r.dif = b.at(i);
    const unsigned type = r.dif & 0x0Fu;
    if (r.dif == kFiller) {
        // An idle filler is one byte without VIF or data.
        r.text = kSpecialFunctionText;
        r.status = kMBusNoValue;
        r.length = 1;
        r.complete = !b.cut_short();
        return r;
    }
    while (b.at(i) & 0x80) {
        ++i;
        if (b.cut_short()) break;
    }
    ++i;  // past the DIF or the last DIFE
    if (type == 0xF) {
        // Special function: manufacturer data to the end of the answer
        // (after the byte in the VIF's place), never a usable number.
        const std::size_t length = i + 1 + kSpecialFunctionBytes;
        r.text = kSpecialFunctionText;
        r.status = kMBusNoValue;
        r.length = static_cast<int32_t>(length);
        r.complete = !b.cut_short() && b.has(0, length);
        return r;
    }

    // VIF and its extensions: a plain-text unit (length byte and text) comes
    // right after the VIF, the extension chain after that.
    r.vif = b.at(i++);
    const unsigned v = r.vif & 0x7Fu;
    if (v == 0x7C) {
        const unsigned char len = b.at(i++);
        if (!b.has(i, len)) b.mark_short();  // the text runs past the bytes
        i += len;
    }
    if (r.vif & 0x80) {
        r.vife = b.at(i);
        unsigned char e = r.vife;
        ++i;
        while ((e & 0x80) && !b.cut_short()) e = b.at(i++);
    }
    const unsigned e = r.vife & 0x7Fu;

    // Data by type.
    const bool msb_first = (ci & 0x04) != 0;
    double value = 0.0;
    const char* text = kNotAssigned;
    int data = 0;
    switch (type) {
        case 0x0:
        case 0x8:
            text = "No DATA";
            r.status = kMBusNoValue;
            break;
        case 0x1:
            data = 1;
            value = b.at(i);
            break;
        case 0x2:
            data = 2;
            value = static_cast<int16_t>(read_le(b, i, 2));
            break;
        case 0x3:
            data = 3;
            value = read_le(b, i, 3);
            break;
        case 0x4:
            data = 4;
            value = static_cast<int32_t>(read_le(b, i, 4));
            break;
        case 0x5: {
            data = 4;
            const uint32_t bits = read_le(b, i, 4);
            float f = 0.0F;
            std::memcpy(&f, &bits, sizeof f);
            value = f;
            break;
        }
        case 0x6:
        case 0x7:
            data = type == 0x6 ? 6 : 8;
            value = read_le(b, i, 4) & 0x7FFFFFFFu;
            break;
        case 0x9:
            data = 1;
            value = read_bcd(b, i, 1, true);
            break;
        case 0xA:
            data = 2;
            value = read_bcd(b, i, 2, msb_first);
            break;
        case 0xB:
            data = 3;
            value = read_bcd(b, i, 3, msb_first);
            break;
        case 0xC:
            data = 4;
            value = read_bcd(b, i, 4, msb_first);
            break;
        case 0xE:
            data = 6;
            value = read_bcd(b, i, 6, msb_first);
            break;
        case 0xD: {
            text = "Vari LEN";
            r.status = kMBusNoValue;
            const int content = variable_length(b.at(i));
            if (content < 0) b.mark_short();  // a reserved length byte ends the walk
            data = 1 + (content < 0 ? 0 : content);
            break;
        }
        default: break;
    }
    if (!b.has(i, static_cast<std::size_t>(data))) b.mark_short();
    const std::size_t length = i + static_cast<std::size_t>(data);

    // Unit text and scaling.
    if (v == 0x6C) {
        value = date_g(value_bits(value) & 0xFFFFu, &text);
    } else if (v == 0x6D) {
        value = date_f(value_bits(value), &text);
    } else if (v == 0x7D) {
        text = extension_fd(e);
    } else if (v == 0x7B) {
        int power = 0;
        if (extension_fb(e, &text, &power)) value = scale(value, power);
    } else if (v != 0x7C) {
        const VifUnit unit = primary_vif(v);
        if (unit.text != nullptr) text = unit.text;
        if (unit.scaled) value = scale(value, unit.power);
    }

    r.value = value;
    r.text = text;
    r.length = length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(length);
    r.complete = !b.cut_short();
    return r;
}

// The unit table of the fixed data structure.
constexpr std::array<Einheiten, 64> kFixUnits = [] {
    std::array<Einheiten, 64> t{};
    const char* const triples[] = {" Wh    ", " kWh   ", " MWh   ", " kJ    ", " MJ    ", " GJ    ", " W     ",
                                   " kW    ", " MW    ", " kJ/h  ", " MJ/h  ", " GJ/h  ", " ml    "};
    t[0] = {" h,m,s ", 0};
    t[1] = {" D,M,Y ", 0};
    for (int k = 0; k < 13; ++k) {
        for (int j = 0; j < 3; ++j) t[static_cast<std::size_t>(2 + 3 * k + j)] = {triples[k], j};
    }
    for (int j = 0; j < 6; ++j) t[static_cast<std::size_t>(41 + j)] = {" m3    ", j - 3};
    const char* const flows[] = {" ml/h  ", " l/h   ", " m3/h  "};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j) t[static_cast<std::size_t>(47 + 3 * k + j)] = {flows[k], j};
    }
    t[56] = {" Grad C", -3};
    t[57] = {" HCA   ", 0};
    for (int j = 58; j <= 61; ++j) t[static_cast<std::size_t>(j)] = {" res   ", 0};
    t[62] = {" same  ", 0};
    t[63] = {"       ", 0};
    return t;
}();

constexpr std::array<Einheiten, 23> k6EAUnits = {{
    {" Wh    ", 0}, {" Wh    ", 1}, {" Wh    ", 2}, {" kWh   ", 0}, {" kWh   ", 1}, {" kWh   ", 2},
    {" MWh   ", 0}, {" MWh   ", 1}, {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0},
    {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0}, {" ????? ", 0},
    {" ????? ", 0}, {" ????? ", 0}, {" l     ", 1}, {" l     ", 2}, {" m3    ", 0},
}};

}  // namespace

int MBusFixedHeaderM1(const unsigned char* ud, uint32_t* ident, char* padr, char* manuf, char* version, char* medium,
                      char* status, uint16_t* sign) {
    *padr = static_cast<char>(ud[1]);
    // The identification number is BCD: its hexadecimal digits are the number.
    const uint32_t raw = static_cast<uint32_t>(ud[3]) | static_cast<uint32_t>(ud[4]) << 8 |
                         static_cast<uint32_t>(ud[5]) << 16 | static_cast<uint32_t>(ud[6]) << 24;
    uint32_t number = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t digit = (raw >> shift) & 0x0F;
        if (digit > 9) break;
        number = number * 10 + digit;
    }
    *ident = number;
    const unsigned v = static_cast<unsigned>(ud[7]) | static_cast<unsigned>(ud[8]) << 8;
    manuf[0] = static_cast<char>(0x40 + ((v >> 10) & 0x1F));
    manuf[1] = static_cast<char>(0x40 + ((v >> 5) & 0x1F));
    manuf[2] = static_cast<char>(0x40 + (v & 0x1F));
    *version = static_cast<char>(ud[9]);
    *medium = static_cast<char>(ud[10]);
    *status = static_cast<char>(ud[12]);
    *sign = static_cast<uint16_t>(ud[13] << 8 | ud[14]);
    return 0;
}

double MBusValVar(const unsigned char* p, char ci, const char** text, uint32_t* status) {
    const mbus::Record r = decode(p, std::numeric_limits<std::size_t>::max(), static_cast<unsigned char>(ci));
    *text = r.text;
    *status = r.status;
    MBusLastAnz = r.length;
    return r.value;
}

double MBusValFix(const unsigned char* p, char ci, const char** text, uint32_t* status) {
    *text = "Not Assigned";
    *status = 0;
    const unsigned code = p[1] & 0x3Fu;
    Bytes b(p, 7);
    double value = read_bcd(b, 3, 4, (static_cast<unsigned char>(ci) & 0x04) != 0);
    const Einheiten& unit = kFixUnits[code];
    *text = unit.Text;
    return scale(value, unit.Faktor);
}

double MBusVal6EA(const unsigned char* p, char /*ci*/, int32_t layout, const char** text, uint32_t* status) {
    const std::size_t code_at = layout == 0 ? 11 : 21;
    const std::size_t value_at = layout == 0 ? 12 : 16;
    const std::size_t status_at = layout == 0 ? 10 : 20;
    const unsigned code = p[code_at];
    uint32_t raw = 0;
    for (std::size_t k = 0; k < 4; ++k) raw = raw << 8 | p[value_at + k];
    const double value = raw;
    if (code >= k6EAUnits.size()) {
        // Outside the table: the number as sent, marked as not usable.
        *text = kDashes;
        *status = kMBusNoValue;
        return value;
    }
    *text = k6EAUnits[code].Text;
    *status = p[status_at] != 0 ? kMBusNoValue : 0;
    return scale(value, k6EAUnits[code].Faktor);
}

namespace mbus {

Record DecodeRecord(std::span<const unsigned char> bytes, unsigned char ci) {
    if (bytes.empty()) {
        Record r;
        r.text = kNotAssigned;
        return r;
    }
    return decode(bytes.data(), bytes.size(), ci);
}

}  // namespace mbus
