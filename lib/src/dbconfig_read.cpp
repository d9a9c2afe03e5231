// Readers of the tag-database configuration file: system parameters,
// user-field descriptions and values, tags with their sum entries.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attach_state.hpp"
#include "dbconfig_fields.hpp"
#include "dbconfig_lines.hpp"
#include "qx/attach.h"
#include "qx/dbconfig.h"
#include "qx/util.h"

namespace qx::dbconfig {

namespace {

bool key_is(const char* key, const char* name) { return ::strcasecmp(key, name) == 0; }

// Text of `size` bytes: text, padded with blanks to size - 1, then NUL.
template <std::size_t N>
void set_padded(char (&field)[N], std::string_view text) {
    // Writes N - 1 blanks and then a NUL, and copies the text over them. For a field of 8 and
    // "abc", the result is "abc", four blanks and the NUL. A text of N - 1 or more characters is
    // cut and gets no padding.
    std::memset(field, ' ', N - 1);
    field[N - 1] = '\0';
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The whole record is zeroed first, so every member not set below, such as time_archiv and the
// Stoer values, stays 0 until [Init] names it.
void set_system_defaults(VelmoSystem& sys) {
    std::memset(&sys, 0, sizeof sys);
    sys.takt = 5;
    sys.inter = 180;
    sys.abr_zeit = 86400;
    sys.refresh = 5;
    sys.n_tag = QX_N_TAG;
    sys.n_roh = QX_N_ROH;
    sys.roh_skal = 1.0;
    sys.n_fkt = 3;
    sys.k_anz = 1000;
    set_padded(sys.bezeichnung, "KWZ GmbH 2013 RA-Vuvuvizi");
    copy_text(sys.dir_archiv, sizeof sys.dir_archiv, "/home/kwz/QX_ARCHIV", sizeof sys.dir_archiv - 1);
    set_padded(sys.TagDefaultBez, "** Undef **");
}

// The decimal keys of "[Init]".
constexpr std::pair<const char*, int32_t VelmoSystem::*> kInitNumbers[] = {
    {"Takt", &VelmoSystem::takt},
    {"Inter", &VelmoSystem::inter},
    {"TimeArchiv", &VelmoSystem::time_archiv},
    {"StoerTakt", &VelmoSystem::stoer_takt},
    {"StoerInter", &VelmoSystem::stoer_inter},
    {"Refresh", &VelmoSystem::refresh},
    {"K_Anz", &VelmoSystem::k_anz},
    {"TagDefaultFkt", &VelmoSystem::TagDefaultFkt},
};

// Keys are matched without regard to case, and a key that matches nothing here is ignored. Text
// keys are cut to a fixed count, so Bezeichnung keeps at most 39 characters. copy_text zero-fills
// the field first, so the cut text always ends in a NUL.
void apply_init_key(VelmoSystem& sys, Info* info, const char* key, const char* value) {
    if (key_is(key, "Bezeichnung")) {
        copy_text(sys.bezeichnung, sizeof sys.bezeichnung, value, 39);
    } else if (key_is(key, "Dir_Archiv")) {
        copy_text(sys.dir_archiv, sizeof sys.dir_archiv, value, 63);
        StrTrim2(sys.dir_archiv, sizeof sys.dir_archiv);
    } else if (key_is(key, "Path_Archiv")) {
        if (info == nullptr) return;
        copy_text(info->PathArchiv, sizeof info->PathArchiv, value, sizeof info->PathArchiv - 1);
        StrTrim2(info->PathArchiv, sizeof info->PathArchiv);
    } else if (key_is(key, "TagDefaultBez")) {
        copy_text(sys.TagDefaultBez, sizeof sys.TagDefaultBez, value, 24);
    } else if (key_is(key, "N_Tag")) {
        sys.n_tag = QX_N_TAG;  // the table sizes are fixed, whatever the file says
    } else if (key_is(key, "N_Roh")) {
        sys.n_roh = QX_N_ROH;
    } else {
        // The remaining keys are looked up in kInitNumbers and written through the member pointer.
        // read_long32 keeps the low 32 bits, and "Takt=abc" stores 0.
        for (const auto& [name, member] : kInitNumbers) {
            if (key_is(key, name)) {
                sys.*member = read_long32(value);
                return;
            }
        }
    }
}

// Any other word, an empty piece included, gives 0.
int32_t flag_value(const char* word) {
    return key_is(word, "TRUE") || key_is(word, "JA") || key_is(word, "UNIQUE") ? 1 : 0;
}

// Compares the word with the word of each type from UF_TEXT through UF_DOUBLE, in order. A result
// of 0 means no match, and add_user_field refuses it.
int32_t type_of_word(const char* word) {
    for (int32_t type = UF_TEXT; type <= UF_DOUBLE; ++type)
        if (key_is(word, type_word(type).data())) return type;
    return 0;
}

// The value holds six comma-separated pieces: name, type word, length, unique flag, edit flag and
// format. CsvSplitLine leaves slot 0 empty and puts piece k, trimmed, into slot k, so pieces[1] is
// the name and pieces[6] the format. A line with five or seven pieces is dropped.
void add_user_field(Info& info, const char* value) {
    constexpr int kSlots = 20;
    constexpr int kSlotSize = 128;
    char pieces[kSlots][kSlotSize];
    if (CsvSplitLine(&pieces[0][0], kSlots, kSlotSize, value, ',') != 7) return;  // exactly six pieces
    const int32_t type = type_of_word(pieces[2]);
    // Only a text field takes its length from the line; every other type gets the size type_size
    // gives, whatever the line says.
    const int32_t length = type == UF_TEXT ? read_long32(pieces[3]) : type_size(type);
    if (pieces[1][0] == '\0' || type == 0 || length <= 0 || info.UserFieldCount >= QX_USERFIELD_MAX) return;
    // A length that would make the segment size overflow is refused like any
    // other unusable field line.
    if (int64_t{info.UserFieldRecLen} + length > QX_USERFIELD_RECLEN_MAX) return;

    UserFieldDSC& field = info.UserFieldDsc[info.UserFieldCount];
    copy_text(field.FieldName, sizeof field.FieldName, pieces[1], sizeof field.FieldName - 1);
    field.FieldType = type;
    field.FieldLength = length;
    // Fields lie back to back in the order they are read. A text of 20 followed by a text of 10
    // gets offsets 0 and 20, and the record length becomes 30.
    field.FieldOffset = info.UserFieldRecLen;
    field.UniqueFlag = flag_value(pieces[4]);
    field.EditFlag = flag_value(pieces[5]);
    copy_text(field.FormatString, sizeof field.FormatString, pieces[6], sizeof field.FormatString - 1);
    info.UserFieldRecLen += length;
    ++info.UserFieldCount;
}

// ---- [TagDef] keys ------------------------------------------------------------

enum class TagKey : uint8_t {
    TagNr,
    Bez,
    Fkt,
    TagAdd,
    Status,
    Ist,
    Dba,
    Dbe,
    Anz,
    Summe,
    Mittel,
    Arch,
    Nach,
    Zeiger,
    HByte,
    Hint,
    Hdouble,
    Text,
    HLog
};

// One key of a tag block: the member it sets, and the index for keys written with a bracketed
// digit.
struct TagKeyDef {
    TagKey key;
    uint8_t index;
};

// A key name of at most 8 characters packed into one integer, so that the
// lookup of the 45 keys of a tag block costs a few integer compares.
constexpr uint64_t pack(std::string_view name) {
    // Each character shifts in as one byte, so "ab" packs to 0x6162. Eight characters fill all 64
    // bits, and find_tag_key refuses longer names before they could wrap.
    uint64_t packed = 0;
    for (char c : name) packed = packed << 8 | static_cast<uint8_t>(c);
    return packed;
}

struct BaseKey {
    uint64_t packed;  // lower case name
    TagKey key;
    uint8_t count;  // indexed keys "name[0]".."name[count-1]"; 0 = not indexed
};

// The order of the table decides only the order of the linear scan; the packed names differ, so at
// most one entry matches.
constexpr BaseKey kTagKeys[] = {
    {pack("hdouble"), TagKey::Hdouble, 10}, {pack("hint"), TagKey::Hint, 10},  {pack("zeiger"), TagKey::Zeiger, 5},
    {pack("arch"), TagKey::Arch, 4},        {pack("hbyte"), TagKey::HByte, 2}, {pack("tagnr"), TagKey::TagNr, 0},
    {pack("bez"), TagKey::Bez, 0},          {pack("fkt"), TagKey::Fkt, 0},     {pack("tagadd"), TagKey::TagAdd, 0},
    {pack("status"), TagKey::Status, 0},    {pack("ist"), TagKey::Ist, 0},     {pack("dba"), TagKey::Dba, 0},
    {pack("dbe"), TagKey::Dbe, 0},          {pack("anz"), TagKey::Anz, 0},     {pack("summe"), TagKey::Summe, 0},
    {pack("mittel"), TagKey::Mittel, 0},    {pack("nach"), TagKey::Nach, 0},   {pack("text"), TagKey::Text, 0},
    {pack("hlog"), TagKey::HLog, 0},
};

// The key of a tag block, compared without regard to case; false for any
// other key ("Hint[10]", "Hint[ 1]", "Fkt[0]" ...).
bool find_tag_key(const char* key, TagKeyDef& def) {
    std::size_t name_length = 0;
    uint64_t packed = 0;
    // Only A to Z are lower-cased while packing, so "HINT[3]" packs the same as "hint[3]". The
    // name ends at '[' or at the end of the key.
    for (; key[name_length] != '\0' && key[name_length] != '['; ++name_length) {
        if (name_length == 8) return false;  // longer than any key
        char c = key[name_length];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        packed = packed << 8 | static_cast<uint8_t>(c);
    }
    for (const BaseKey& base : kTagKeys) {
        if (base.packed != packed) continue;
        const char* rest = key + name_length;
        if (base.count == 0) {
            def = {base.key, 0};
            return rest[0] == '\0';
        }
        // An indexed key needs exactly one digit below count in brackets, with nothing after it.
        // "Zeiger[4]" gives index 4, while "Zeiger[5]", "Zeiger[04]" and a bare "Zeiger" fail.
        // Each check runs only after the one before it passed, so no byte past the key's NUL is
        // read.
        const int digit = rest[0] == '[' ? rest[1] - '0' : -1;
        if (digit < 0 || digit >= base.count || rest[2] != ']' || rest[3] != '\0') return false;
        def = {base.key, static_cast<uint8_t>(digit)};
        return true;
    }
    return false;
}

// Tag numbers run from 0 up to and including QX_N_TAG, the range of the tag table that
// QX_ReadTagInfo fills.
bool tag_number_valid(int32_t tag) { return tag >= 0 && tag <= QX_N_TAG; }

void set_unconfigured(Tags& tag, int32_t number, const VelmoSystem& sys) {
    // Every byte starts with all bits set, numeric members included; only Bez, Arch, Fkt and
    // possibly Hint[0] are overwritten below.
    std::memset(&tag, 0xFF, sizeof tag);
    // "%-12.12s %5ld " of the default name and the number, with its NUL.
    char bez[20];
    std::memset(bez, ' ', sizeof bez);
    std::memcpy(bez, sys.TagDefaultBez, strnlen(sys.TagDefaultBez, 12));
    int32_t rest = number;
    // The number is written right-aligned in bytes 13 to 17 of the 20. With "** Undef **" as the
    // default name and number 42, bytes 0 to 10 hold the name and bytes 16 and 17 hold "42". The
    // other bytes up to 18 are blanks, and byte 19 is the NUL. A larger number keeps only its last
    // five digits.
    for (int pos = 17; pos >= 13; --pos) {
        bez[pos] = static_cast<char>('0' + rest % 10);
        rest /= 10;
        if (rest == 0) break;
    }
    bez[19] = '\0';
    std::memcpy(tag.Bez, bez, sizeof bez);
    std::memset(tag.Arch, 0, sizeof tag.Arch);
    tag.Fkt = sys.TagDefaultFkt;
    // Only when Fkt is 3 does Hint[0] get the tag's own number, and only while that number is at
    // most QX_N_ROH.
    if (tag.Fkt == 3) tag.Hint[0] = number <= QX_N_ROH ? number : 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads up to 128 characters as 64 pairs, each pair on its own. "1FG5A" gives 0x1F, then 0 for
// "G5", and the odd last "A" is dropped. A pair such as "AG" gives 0x0A. Bytes the text does not
// reach stay 0.
void read_hlog(uint8_t (&hlog)[64], const char* value) {
    std::memset(hlog, 0, sizeof hlog);
    const std::size_t n = strnlen(value, 2 * sizeof hlog);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        // Each pair is read as hexadecimal; its digits end at the first non-digit.
        const int high = hex_digit(value[i]);
        const int low = high < 0 ? -1 : hex_digit(value[i + 1]);
        hlog[i / 2] = static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low);
    }
}

// The value has the form "addTag,factor", and without a comma the factor is 1.0. read_long32 stops
// at the comma, so "17,0.5" adds tag 17 with factor 0.5. Any result of SumAddEntry other than -5
// ends the work here.
void read_sum_entry(int32_t sum_tag, const char* value) {
    const int32_t add_tag = read_long32(value);
    const char* comma = std::strchr(value, ',');
    const double factor = comma != nullptr ? read_double(comma + 1) : 1.0;
    if (SumAddEntry(sum_tag, add_tag, factor) != -5) return;
    // The pair exists: "#QNAN" removes it, any other factor replaces the old.
    TagAdd* entries = nullptr;
    const int32_t count = SumGetAnzEntries(sum_tag, &entries);
    // Looks for the position k of the existing pair, because SumDelEntry and SumSetEntry take an
    // index rather than a tag number.
    for (int32_t k = 0; k < count; ++k) {
        if (entries[k].AddTag != add_tag) continue;
        if (IsNan(factor)) SumDelEntry(sum_tag, k);
        else SumSetEntry(sum_tag, k, add_tag, factor);
        return;
    }
}

// Bez and Text arrive untrimmed and every other value arrives trimmed. The caller handles TagNr,
// so it does nothing here. Arch and HByte keep only the low 8 bits of the number.
void apply_tag_key(Tags& tag, int32_t number, const TagKeyDef& def, const char* value, std::size_t length) {
    const uint8_t i = def.index;
    switch (def.key) {
        case TagKey::TagNr: break;
        case TagKey::Bez:
            // The whole of Bez is filled with blanks, and at most size - 1 characters are copied
            // in, so a short name is padded with blanks.
            std::memset(tag.Bez, ' ', sizeof tag.Bez);
            std::memcpy(tag.Bez, value, strnlen(value, sizeof tag.Bez - 1));
            break;
        case TagKey::Fkt: tag.Fkt = read_long32(value); break;
        case TagKey::TagAdd: read_sum_entry(number, value); break;
        case TagKey::Status: tag.Status = static_cast<uint32_t>(read_long32(value)); break;
        case TagKey::Ist: tag.Ist = read_double(value, length); break;
        case TagKey::Dba: tag.Dba = read_double(value, length); break;
        case TagKey::Dbe: tag.Dbe = read_double(value, length); break;
        case TagKey::Anz: tag.Anz = read_double(value, length); break;
        case TagKey::Summe: tag.Summe = read_double(value, length); break;
        case TagKey::Mittel: tag.Mittel = read_double(value, length); break;
        case TagKey::Arch: tag.Arch[i] = static_cast<uint8_t>(read_long32(value)); break;
        case TagKey::Nach: tag.Nach = read_long32(value); break;
        case TagKey::Zeiger: tag.Zeiger[i] = read_long32(value); break;
        case TagKey::HByte: tag.HByte[i] = static_cast<uint8_t>(read_long32(value)); break;
        case TagKey::Hint: tag.Hint[i] = read_long32(value); break;
        case TagKey::Hdouble: tag.Hdouble[i] = read_double(value, length); break;
        case TagKey::Text: copy_text(tag.Text, sizeof tag.Text, value, sizeof tag.Text - 1); break;
        case TagKey::HLog: read_hlog(tag.HLog, value); break;
    }
}

// ---- User-field values ----------------------------------------------------------

int32_t read_text_value(const char* value, const UserFieldDSC& field, int32_t rec_len, unsigned char* area) {
    // The value has the form "tag,text". Tag 0 and numbers above QX_N_TAG are refused, and the
    // text goes into its tag's record at the field's offset. The field is zeroed and at most
    // FieldLength - 1 characters are copied, so the text always ends in a NUL. Returns 1 when
    // stored, 0 otherwise.
    const int32_t tag = read_long32(value);
    const char* comma = std::strchr(value, ',');
    if (comma == nullptr || tag < 1 || tag > QX_N_TAG) return 0;
    unsigned char* dest = area + static_cast<std::size_t>(tag) * static_cast<std::size_t>(rec_len) +
                          static_cast<std::size_t>(field.FieldOffset);
    const std::size_t length = static_cast<std::size_t>(field.FieldLength);
    const char* text = comma + 1;  // further commas belong to the text
    std::memset(dest, 0, length);
    std::memcpy(dest, text, strnlen(text, length - 1));
    return 1;
}

int32_t read_number_value(const char* value, const UserFieldDSC& field, int32_t rec_len, unsigned char* area) {
    constexpr int kSlots = 4;
    constexpr int kSlotSize = 128;
    char pieces[kSlots][kSlotSize];
    // CsvSplitLine puts the tag in slot 1 and the value in slot 2, so a result below 3 means there
    // is no second piece. A third piece lands in slot 3 and is not used; pieces after it are not
    // kept.
    if (CsvSplitLine(&pieces[0][0], kSlots, kSlotSize, value, ',') < 3) return 0;  // tag and value
    const int32_t tag = read_long32(pieces[1]);
    if (tag < 1 || tag > QX_N_TAG) return 0;
    unsigned char* dest = area + static_cast<std::size_t>(tag) * static_cast<std::size_t>(rec_len) +
                          static_cast<std::size_t>(field.FieldOffset);
    switch (field.FieldType) {
        case UF_INT: {
            // An INT field holds 16 bits and keeps only the low 16 bits of the number, so 70000
            // stores 4464.
            const auto v = static_cast<int16_t>(read_long32(pieces[2]));
            // memcpy is used because the field offset need not be aligned for the type.
            std::memcpy(dest, &v, sizeof v);
            break;
        }
        case UF_LONG: {
            const int32_t v = read_long32(pieces[2]);
            std::memcpy(dest, &v, sizeof v);
            break;
        }
        case UF_FLOAT: {
            const double d = read_double(pieces[2]);
            float v;
            if (IsNan(d)) {
                std::memset(&v, 0xFF, sizeof v);  // the all-bits-set "no value"
            } else {
                v = static_cast<float>(d);
            }
            std::memcpy(dest, &v, sizeof v);
            break;
        }
        case UF_DOUBLE: {
            const double v = read_double(pieces[2]);
            std::memcpy(dest, &v, sizeof v);
            break;
        }
        // A TEXT field or an unknown type stores nothing and counts 0.
        default: return 0;
    }
    return 1;
}

}  // namespace

}  // namespace qx::dbconfig

using namespace qx::dbconfig;

extern "C" {

// Defaults are set before the file is read, so a file that cannot be read still leaves a filled
// system record and returns -1. An [Init] line without "=" is skipped.
int QX_ReadSysInfo(const char* path, VelmoSystem* system, Info* info) {
    if (system == nullptr) return -2;
    set_system_defaults(*system);
    const bool read =
        for_each_line_in_section(path, "[Init]", QX_CONFIG_INIT_LINE_MAX, [&](char* line, std::size_t length) {
            char* key = nullptr;
            char* value = nullptr;
            if (split_key_value(line, length, true, key, value)) apply_init_key(*system, info, key, value);
        });
    return read ? 0 : -1;
}

// Returns the number of fields accepted, or -1 when the reader reports failure. Keys other than
// Field are ignored.
int QX_ReadUserFieldDSC(const char* path, Info* info) {
    if (info == nullptr) return -2;
    std::memset(info->UserFieldDsc, 0, sizeof info->UserFieldDsc);
    info->UserFieldCount = 0;
    info->UserFieldRecLen = 0;
    const bool read =
        for_each_line_in_section(path, "[UserFields]", QX_CONFIG_LINE_MAX, [&](char* line, std::size_t length) {
            char* key = nullptr;
            char* value = nullptr;
            if (split_key_value(line, length, true, key, value) && key_is(key, "Field")) add_user_field(*info, value);
        });
    return read ? info->UserFieldCount : -1;
}

// Needs QX_SetAttachState to have run first; a null system, tags or info pointer gives -2. Every
// entry from 0 to QX_N_TAG is reset to its unconfigured default before the file is read, so a tag
// the file never names keeps that default.
int QX_ReadTagInfo(const char* path) {
    const qx::AttachState& st = qx::attach_state();
    if (st.system == nullptr || st.tags == nullptr || st.info == nullptr) return -2;
    for (int32_t j = 0; j <= QX_N_TAG; ++j) set_unconfigured(st.tags[j], j, *st.system);
    // A fresh tag table has no sum entries.
    if (st.tag_add != nullptr) std::memset(st.tag_add, 0, sizeof(TagAdd) * QX_TAGADD_MAX);
    st.info->TagAddMax = st.tag_add != nullptr ? QX_TAGADD_MAX : 0;
    st.info->TagAddCount = 0;

    // The tag that the following keys write to, set by each TagNr key. Keys before the first TagNr
    // go to tag 0. After a TagNr that is out of range, keys are dropped until the next valid one.
    int32_t current = 0;
    const bool read =
        for_each_line_in_section(path, "[TagDef]", QX_CONFIG_LINE_MAX, [&](char* line, std::size_t length) {
            // Bez and Text keep their leading blanks, so the value is trimmed
            // only once the key is known.
            char* key = nullptr;
            char* value = nullptr;
            std::size_t value_length = 0;
            TagKeyDef def{};
            if (!split_key_value(line, length, false, key, value, &value_length) || !find_tag_key(key, def)) return;
            if (def.key != TagKey::Bez && def.key != TagKey::Text) trim_text(value, value_length);
            if (def.key == TagKey::TagNr) {
                current = read_long32(value);
                return;
            }
            if (tag_number_valid(current)) apply_tag_key(st.tags[current], current, def, value, value_length);
        });
    return read ? 0 : -1;
}

// Fills one field of each named tag from one section. The field must fit the record length as
// field_fits decides, and the result counts the values stored.
int QX_ReadUserFieldVal(const char* path, const char* section, int recLen, const UserFieldDSC* field,
                        unsigned char* userFields) {
    if (section == nullptr || field == nullptr || userFields == nullptr || !field_fits(*field, recLen)) return -2;
    const UserFieldDSC dsc = *field;  // the description may lie in the area it describes
    int32_t stored = 0;
    const bool read = for_each_line_in_section(path, section, QX_CONFIG_LINE_MAX, [&](char* line, std::size_t length) {
        char* key = nullptr;
        char* value = nullptr;
        if (!split_key_value(line, length, true, key, value) || !key_is(key, "Val")) return;
        // Each Val line adds 1 when its value was stored, and 0 when its tag or its format was
        // refused.
        stored += dsc.FieldType == UF_TEXT ? read_text_value(value, dsc, recLen, userFields)
                                           : read_number_value(value, dsc, recLen, userFields);
    });
    return read ? stored : -1;
}

// Needs the info and user_fields pointers of the attach state. With either one null, no fields, or
// a record length outside 1 to QX_USERFIELD_RECLEN_MAX, it does nothing and returns 0.
int QX_ReadUserFieldValues(const char* path) {
    const qx::AttachState& st = qx::attach_state();
    if (st.info == nullptr || st.user_fields == nullptr) return 0;
    const int32_t count = std::clamp<int32_t>(st.info->UserFieldCount, 0, QX_USERFIELD_MAX);
    const int32_t rec_len = st.info->UserFieldRecLen;
    if (count == 0 || rec_len <= 0 || rec_len > QX_USERFIELD_RECLEN_MAX) return 0;

    // Every record starts as "no value": zero, FLOAT and DOUBLE all bits set.
    std::vector<unsigned char> empty(static_cast<std::size_t>(rec_len), 0);
    for (int32_t f = 0; f < count; ++f) {
        const UserFieldDSC& field = st.info->UserFieldDsc[f];
        if ((field.FieldType == UF_FLOAT || field.FieldType == UF_DOUBLE) && field_fits(field, rec_len))
            std::memset(empty.data() + field.FieldOffset, 0xFF, static_cast<std::size_t>(field.FieldLength));
    }
    // Resets records 0 to QX_N_TAG, so no value from an earlier load stays in a record the file
    // does not name.
    for (int32_t j = 0; j <= QX_N_TAG; ++j)
        std::memcpy(st.user_fields + static_cast<std::size_t>(j) * empty.size(), empty.data(), empty.size());

    int stored = 0;
    std::string header;
    for (int32_t f = 0; f < count; ++f) {
        const UserFieldDSC& field = st.info->UserFieldDsc[f];
        const std::string_view name(field.FieldName, strnlen(field.FieldName, sizeof field.FieldName));
        // Each field has its own section: a field named Ort is read from "[Field=Ort]". The header
        // is also printed with ux_print_moni.
        header.assign("[Field=").append(name).append("]");
        ux_print_moni("%s\n", header.c_str());
        const int rc = QX_ReadUserFieldVal(path, header.c_str(), rec_len, &field, st.user_fields);
        // When the reader reports failure, the loop stops at that field and returns -1, and fields
        // read before it keep their values. A field refused with -2 is skipped.
        if (rc == -1) return -1;
        if (rc > 0) stored += rc;
    }
    return stored;
}

// Loads the configuration in the order the readers need. First come the system values, then the
// field descriptions, whose record length sizes the user area. Then the attach state is set,
// because QX_ReadTagInfo and QX_ReadUserFieldValues read from it.
int QX_LoadConfig(const char* path, VelmoSystem* system, Tags* tags, Info* info, TagAdd* tagAdd,
                  unsigned char* userFields, size_t userFieldsSize) {
    if (system == nullptr || tags == nullptr || info == nullptr || tagAdd == nullptr) return -2;
    // Info is zeroed so its counters start at 0, and the four last-times start as NaN.
    std::memset(info, 0, sizeof *info);
    info->TimeLastArchiv = info->TimeLastDetail = info->TimeLastTag = info->TimeLastTrend = GetNan();

    const int rc = QX_ReadSysInfo(path, system, info);
    QX_ReadUserFieldDSC(path, info);
    const std::size_t needed = std::size_t{QX_TAG_RECORDS} * static_cast<std::size_t>(info->UserFieldRecLen);
    // The user area must hold QX_TAG_RECORDS records of UserFieldRecLen bytes each, so a record
    // length of 30 needs 30 bytes per record. With no user fields, no area is needed.
    const bool fields_fit = needed == 0 || (userFields != nullptr && userFieldsSize >= needed);

    const qx::AttachState& st = qx::attach_state();
    // roh and tags_internal are read from the current attach state before it is replaced, so they
    // carry over. A user area that is too small is attached as null, and its values are not read.
    QX_SetAttachState(system, tags, st.roh, info, tagAdd, st.tags_internal, fields_fit ? userFields : nullptr);
    QX_ReadTagInfo(path);
    if (fields_fit) QX_ReadUserFieldValues(path);
    // Tags and fields are still loaded when [Init] could not be read, and -1 then takes precedence
    // over -3. The results of the description reader and the tag reader are not checked.
    if (rc < 0) return -1;
    return fields_fit ? 0 : -3;
}

}  // extern "C"
