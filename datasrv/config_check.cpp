// Walks the configuration file with the loader's own rules (line buffer
// sizes, comment cut, trimming, section and key matching) and lists every
// line the load did not take.
#include "config_check.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

namespace datasrv {

namespace {

// Size of each read() here and of the copy buffer in KeepOriginal. Lines are assembled across
// reads, so it affects only the number of calls, not where lines split.
constexpr size_t kReadChunk = 64 * 1024;

// The loader's line buffers: a line is read with at most this many
// characters including its line feed.
size_t LineLimit(bool init_section) { return init_section ? QX_CONFIG_INIT_LINE_MAX : QX_CONFIG_LINE_MAX; }

// CR counts as blank, so the CR of a CRLF line neither makes a file count as text nor marks a line
// as cut.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text is limited to 512 bytes: longer output is cut to 511 characters, and an encoding error
// or empty output gives an empty string.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n > 0 ? std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1)) : std::string();
}

// A piece of the file for a message: short and printable.
std::string Shown(std::string_view text) {
    constexpr size_t kShown = 40;
    std::string shown;
    for (const char c : text.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        shown.push_back(u >= 0x20 && u < 0x7F ? c : '?');
    }
    if (text.size() > kShown) shown += "...";
    return shown;
}

// The loader's line preparation: the text up to a NUL, cut at its last "#"
// (not counting the final character) unless "#QNAN" stands there, tabs as
// blanks, trailing CR/LF and blanks and leading blanks removed.
std::string Prepare(std::string_view raw) {
    // Example: "Takt = 5 # sec\n" is cut at its '#' to "Takt = 5 ", and the trailing blanks then
    // go, leaving "Takt = 5". In "Val=3,#QNAN\n" the '#' starts "#QNAN", so nothing is cut. The
    // comparison is case-sensitive, and fewer than five characters after the '#' count as no
    // match.
    std::string text(raw.substr(0, raw.find('\0')));
    if (text.size() >= 2) {
        const size_t hash = std::string_view(text).substr(0, text.size() - 1).rfind('#');
        if (hash != std::string::npos && text.compare(hash, 5, "#QNAN") != 0) text.resize(hash);
    }
    std::replace(text.begin(), text.end(), '\t', ' ');
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // A line of blanks only becomes empty and is treated like an empty line.
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// Only spaces are removed; Prepare has already turned tabs into spaces.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Equal lengths are required, so a key is never accepted because it is merely a prefix of a known
// one.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// atol of the file: the low 32 bits of the decimal at the start.
int32_t Long32(const std::string& text) {
    // A text without a number gives 0. Where long has 64 bits, "4294967297" reads as 4294967297
    // and keeps its low 32 bits, 1.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

// The only keys accepted in [Init], compared without regard to case. Only the key is checked,
// never its value.
constexpr std::array<const char*, 14> kInitKeys = {
    "Bezeichnung", "Dir_Archiv", "Path_Archiv", "TagDefaultBez", "Takt",  "Inter", "TimeArchiv",
    "StoerTakt",   "StoerInter", "Refresh",     "N_Tag",         "N_Roh", "K_Anz", "TagDefaultFkt",
};

struct TagKey {
    const char* name;
    int indexed;  // "name[0]".."name[indexed-1]"; 0: no index
};
// Example: "Arch[3]" is accepted, while "Arch[4]", a bare "Arch" and "Bez[0]" are each reported as
// unknown.
constexpr std::array<TagKey, 19> kTagKeys = {{
    {"TagNr", 0}, {"Bez", 0},   {"Fkt", 0},      {"TagAdd", 0}, {"Status", 0}, {"Ist", 0},  {"Dba", 0},
    {"Dbe", 0},   {"Anz", 0},   {"Summe", 0},    {"Mittel", 0}, {"Arch", 4},   {"Nach", 0}, {"Zeiger", 5},
    {"HByte", 2}, {"Hint", 10}, {"Hdouble", 10}, {"Text", 0},   {"HLog", 0},
}};

// Example: "hint[9]" gives the name "hint", which matches Hint (count 10), and the rest "[9]"
// holds a digit below 10, so it is known. "Hint[10]" has a four-character rest and fails, so only
// single-digit indices are ever accepted.
bool KnownTagKey(std::string_view key) {
    const size_t bracket = key.find('[');
    const std::string_view name = key.substr(0, bracket);
    for (const TagKey& known : kTagKeys) {
        if (!SameText(name, known.name)) continue;
        if (known.indexed == 0) return bracket == std::string_view::npos;
        // Exactly "[d]" with one digit below the count.
        const std::string_view index = key.substr(name.size());
        return index.size() == 3 && index[0] == '[' && index[2] == ']' && index[1] >= '0' &&
               index[1] < '0' + known.indexed;
    }
    return false;
}

// Matched by position with kTypeSizes. TEXT has size 0 because its length comes from the
// definition's own length column.
constexpr std::array<const char*, 5> kTypeWords = {"TEXT", "INT", "LONG", "FLOAT", "DOUBLE"};
constexpr std::array<int32_t, 5> kTypeSizes = {0, 2, 4, 4, 8};

// Keeps the section state from one line to the next. It must see every line in file order through
// OnLine, and Finish exactly once at the end. Its results build up in dropped.
class Checker {
public:
    explicit Checker(const Info& info) : info_(info) {}

    // Depends on the current section. A header line is therefore read with the limit of the
    // section before it, and the caller has to ask again after each line.
    size_t limit() const { return LineLimit(section_ == Section::kInit); }

    // One line: what the loader's buffer holds of it (at most limit()
    // characters, its line feed included when it fits), and whether text
    // the buffer could not hold was lost.
    void OnLine(int32_t number, std::string_view raw, bool cut) {
        // Taken before Classify, which may change the section, so that the cut message names the
        // limit the line was actually read with.
        const size_t line_limit = limit();
        const std::string line = Prepare(raw);
        const size_t nul = raw.find('\0');
        // True when any character other than NUL, LF or blank follows the first NUL, as in UTF-16
        // text with a zero in every other byte. Prepare stops at that NUL, so the rest would
        // otherwise vanish without a report.
        const bool nul_hides_text =
            nul != std::string_view::npos && std::any_of(raw.begin() + static_cast<std::ptrdiff_t>(nul), raw.end(),
                                                         [](char c) { return c != '\0' && c != '\n' && !IsBlank(c); });
        // Classify runs even when a cut or NUL message replaces its result, because it also moves
        // the state forward: headers, TagNr blocks and the field count.
        std::optional<std::string> reason = Classify(number, line);
        if (cut) {
            reason = Format("laenger als %zu Zeichen, der Rest wird abgeschnitten", line_limit);
        } else if (nul_hides_text) {
            reason = std::string("enthaelt NUL-Zeichen (andere Kodierung?), der Rest wird nicht gelesen");
        }
        if (reason) {
            Drop(number, *reason);
        } else if (!line.empty() && line.front() != '#') {
            used_since_drop_ = true;
        }
    }

    // any_text is false for a file of blanks, line ends and NULs only, and such a file gets no
    // missing-[Init] report. seen_ holds lowercase headers, so "[INIT]" counts.
    void Finish(bool any_text) {
        if (any_text && !seen_.count("[init]"))
            Drop(0, "Abschnitt [Init] fehlt: alle Systemwerte sind Voreinstellungen");
    }

    // In file order. Each entry covers the lines first..last with one reason, and first 0 marks a
    // message about the whole file.
    std::vector<DroppedLines> dropped;

private:
    enum class Section { kBefore, kInit, kUserFields, kTagDef, kField, kUnread };

    void Drop(int32_t number, const std::string& reason) {
        if (number > 0 && !used_since_drop_ && !dropped.empty() && dropped.back().first > 0 &&
            dropped.back().reason == reason) {
            dropped.back().last = number;
        } else {
            dropped.push_back({number, number, reason});
        }
        used_since_drop_ = false;
    }

    std::optional<std::string> Classify(int32_t number, const std::string& line) {
        // The comment cut takes only the last "#", so "# ####" keeps a rest
        // that no key reads: a comment all the same.
        if (line.empty() || line.front() == '#') return std::nullopt;
        // A line starting with '[' is always taken as a header, whatever the section, so even a
        // malformed one ends the section before it.
        if (line.front() == '[') return EnterSection(line);
        switch (section_) {
            case Section::kBefore:
                // With a BOM the first header is not recognised, so the section stays kBefore and
                // each following line up to the next header gets the "before the first section"
                // reason.
                if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
                    return std::string("beginnt mit der UTF-8-Kennung (BOM), der Abschnitt wird nicht erkannt");
                return std::string("steht vor dem ersten Abschnitt");
            // Every line of an unknown or repeated section carries that section's own reason, so
            // it merges with the header line into one run.
            case Section::kUnread: return unread_reason_;
            case Section::kInit: return CheckInit(line);
            case Section::kUserFields: return CheckFieldDefinition(line);
            case Section::kTagDef: return CheckTagLine(line);
            case Section::kField: return CheckFieldValue(line);
        }
        return std::nullopt;
    }

    // Only ASCII letters are lowered, so "[Init]" and "[INIT]" are the same section and the second
    // of them is reported as repeated.
    std::optional<std::string> EnterSection(const std::string& header) {
        std::string canonical = header;
        std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        Section section = Section::kUnread;
        if (canonical == "[init]") section = Section::kInit;
        else if (canonical == "[userfields]") section = Section::kUserFields;
        else if (canonical == "[tagdef]") section = Section::kTagDef;
        else if (const UserFieldDSC* field = FieldOfHeader(header)) {
            section = Section::kField;
            field_ = *field;
        }
        // Only known sections are recorded in seen_, so an unknown header repeated gives the
        // unknown reason each time.
        const bool again = section != Section::kUnread && !seen_.insert(canonical).second;
        if (section != Section::kUnread && !again) {
            section_ = section;
            // Each new section starts at tag 0, which lies inside the range 0..QX_N_TAG, until a
            // TagNr line sets another one.
            current_tag_ = 0;
            return std::nullopt;
        }
        // After a rejected header, the lines below it are not checked against the rules of the
        // section that was open before.
        section_ = Section::kUnread;
        unread_reason_ = again
                             ? Format("Abschnitt %s zum zweiten Mal, nur der erste wird gelesen", Shown(header).c_str())
                             : Format("Abschnitt %s ist unbekannt und wird nicht gelesen", Shown(header).c_str());
        return unread_reason_;
    }

    const UserFieldDSC* FieldOfHeader(std::string_view header) const {
        // The header needs at least 8 characters, "[Field=]" with an empty name. The name between
        // '=' and ']' is not trimmed, so "[Field= A]" does not match "A".
        if (header.size() < 8 || !SameText(header.substr(0, 7), "[Field=") || header.back() != ']') return nullptr;
        const std::string_view name = header.substr(7, header.size() - 8);
        // A count outside 0..QX_USERFIELD_MAX is clamped, so the loop visits only entries of that
        // array. Each name is measured with strnlen, which bounds a name without a terminator.
        const int32_t count = std::clamp<int32_t>(info_.UserFieldCount, 0, QX_USERFIELD_MAX);
        for (int32_t f = 0; f < count; ++f) {
            const UserFieldDSC& field = info_.UserFieldDsc[f];
            if (SameText(name, std::string_view(field.FieldName, strnlen(field.FieldName, sizeof field.FieldName))))
                return &field;
        }
        return nullptr;
    }

    // Key and value split at the first "="; nothing for a line without one.
    static std::optional<std::pair<std::string_view, std::string>> Split(const std::string& line) {
        // Splitting at the first '=' lets a value contain '='. The returned key views the caller's
        // line, so that line has to outlive the result; the value is a string of its own.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        return std::make_pair(Trim(std::string_view(line).substr(0, eq)),
                              std::string(Trim(std::string_view(line).substr(eq + 1))));
    }

    static std::string NotKeyValue() { return "ist kein Schluessel=Wert"; }
    static std::string UnknownKey(std::string_view key) {
        return Format("unbekannter Schluessel \"%s\"", Shown(key).c_str());
    }

    std::optional<std::string> CheckInit(const std::string& line) const {
        const auto kv = Split(line);
        if (!kv) return NotKeyValue();
        for (const char* key : kInitKeys)
            if (SameText(kv->first, key)) return std::nullopt;
        return UnknownKey(kv->first);
    }

    std::optional<std::string> CheckFieldDefinition(const std::string& line) {
        const auto kv = Split(line);
        if (!kv) return NotKeyValue();
        if (!SameText(kv->first, "Field")) return UnknownKey(kv->first);
        constexpr int kSlots = 20;
        constexpr int kSlotSize = 128;
        char pieces[kSlots][kSlotSize];
        // A result of 7 is taken as the six values, with the name in piece 1, the type in piece 2
        // and the length in piece 3.
        if (CsvSplitLine(&pieces[0][0], kSlots, kSlotSize, kv->second.c_str(), ',') != 7)
            return std::string("Felddefinition braucht genau sechs Angaben (Name,Typ,Laenge,Unique,Edit,Format)");
        size_t type = 0;
        while (type < kTypeWords.size() && strcasecmp(pieces[2], kTypeWords[type]) != 0) ++type;
        if (type == kTypeWords.size()) return Format("unbekannter Feldtyp \"%s\"", Shown(pieces[2]).c_str());
        // Only TEXT reads its length from the line. Example: "A,INT,99,..." counts 2 bytes,
        // whatever the length column says.
        const int32_t length = type == 0 ? Long32(pieces[3]) : kTypeSizes[type];
        if (pieces[1][0] == '\0' || length <= 0) return std::string("Feld ohne Namen oder Laenge");
        // Count and length grow only for accepted definitions, so a rejected line takes up no
        // room. The count is tested before the length.
        if (field_count_ >= QX_USERFIELD_MAX) return Format("mehr als %d Felder", QX_USERFIELD_MAX);
        // Added in 64 bits, so a TEXT length near INT32_MAX cannot wrap the sum into a small value
        // that passes.
        if (int64_t{record_length_} + length > QX_USERFIELD_RECLEN_MAX) return std::string("Feld zu lang");
        ++field_count_;
        record_length_ += length;
        return std::nullopt;
    }

    std::optional<std::string> CheckTagLine(const std::string& line) {
        const auto kv = Split(line);
        // A TagNr line opens a block even when its number is out of range, and a later valid TagNr
        // resumes the checks.
        if (kv && SameText(kv->first, "TagNr")) {
            current_tag_ = Long32(kv->second);
            if (current_tag_ < 0 || current_tag_ > QX_N_TAG) return BlockOutOfRange();
            return std::nullopt;
        }
        // Tested before the key-value form, so every line of an out-of-range block gets the same
        // block reason and the lines merge into one run.
        if (current_tag_ < 0 || current_tag_ > QX_N_TAG) return BlockOutOfRange();
        if (!kv) return NotKeyValue();
        if (!KnownTagKey(kv->first)) return UnknownKey(kv->first);
        if (SameText(kv->first, "TagAdd")) return CheckSumEntry(kv->second);
        return std::nullopt;
    }

    std::string BlockOutOfRange() const {
        return Format("Tag-Nummer %ld ausserhalb 0..%d, der Block wird nicht gelesen", static_cast<long>(current_tag_),
                      QX_N_TAG);
    }

    // An addend the table took is there after the load; "#QNAN" removes one
    // on purpose.
    std::optional<std::string> CheckSumEntry(const std::string& value) const {
        // The addend is the number before the comma. A value after the comma that atofnan reads as
        // NaN, such as "#QNAN", is an intended removal and passes. Otherwise the addend must be
        // found in the table as the load left it for this tag.
        const int32_t addend = Long32(value);
        const size_t comma = value.find(',');
        if (comma != std::string::npos && std::isnan(atofnan(value.c_str() + comma + 1))) return std::nullopt;
        TagAdd* entries = nullptr;
        const int32_t count = SumGetAnzEntries(current_tag_, &entries);
        for (int32_t k = 0; k < count; ++k)
            if (entries[k].AddTag == addend) return std::nullopt;
        return Format(
            "Summenglied %ld von Tag %ld nicht uebernommen (kein Summen-Tag, Nummer ausserhalb oder Tabelle voll)",
            static_cast<long>(addend), static_cast<long>(current_tag_));
    }

    // TEXT values need only a comma, and the tag is the number before it. Other types need at
    // least three pieces, with the tag in piece 1. Either way the tag must lie in 1..QX_N_TAG,
    // unlike the 0..QX_N_TAG of [TagDef].
    std::optional<std::string> CheckFieldValue(const std::string& line) const {
        const auto kv = Split(line);
        if (!kv) return NotKeyValue();
        if (!SameText(kv->first, "Val")) return UnknownKey(kv->first);
        int32_t tag = 0;
        if (field_.FieldType == UF_TEXT) {
            if (kv->second.find(',') == std::string::npos) return std::string("Wert ohne \"Tag-Nummer,\"");
            tag = Long32(kv->second);
        } else {
            constexpr int kSlots = 4;
            constexpr int kSlotSize = 128;
            char pieces[kSlots][kSlotSize];
            if (CsvSplitLine(&pieces[0][0], kSlots, kSlotSize, kv->second.c_str(), ',') < 3)
                return std::string("Wert ohne \"Tag-Nummer,Wert\"");
            tag = Long32(pieces[1]);
        }
        if (tag < 1 || tag > QX_N_TAG)
            return Format("Tag-Nummer %ld ausserhalb 1..%d", static_cast<long>(tag), QX_N_TAG);
        return std::nullopt;
    }

    // Held by reference, so the Info passed in must outlive the Checker.
    const Info& info_;
    Section section_ = Section::kBefore;
    std::set<std::string> seen_;
    std::string unread_reason_;
    UserFieldDSC field_{};
    int32_t current_tag_ = 0;
    int32_t field_count_ = 0;
    int32_t record_length_ = 0;
    // Tells Drop whether a used line came after the last dropped one.
    bool used_since_drop_ = false;
};

// Closes its descriptor at scope end and cannot be copied, so each descriptor is closed once. A
// negative value is held but never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Retries only after EINTR. It returns 0 at the end of the file, or -1 with errno for any other
// error.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

// Counts the lines of the numbered runs; whole-file entries add nothing. Example: the runs 5-7 and
// 12 give 4.
int32_t ConfigCheck::dropped_line_count() const {
    int32_t count = 0;
    for (const DroppedLines& lines : dropped)
        if (lines.first > 0) count += lines.last - lines.first + 1;
    return count;
}

ConfigCheck CheckConfiguration(const char* path, const Info& info) {
    ConfigCheck check;
    struct stat st {};
    // A null path or a failed stat leaves exists false and no entries, so a missing file is not
    // reported as a fault.
    if (path == nullptr || stat(path, &st) != 0) return check;
    check.exists = true;
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    // open() may succeed on a directory, so the type is tested as well. A directory is reported
    // with EISDIR, and a failed open with its own errno.
    if (file.get() < 0 || S_ISDIR(st.st_mode)) {
        check.dropped.push_back(
            {0, 0, Format("Datei nicht lesbar: %s", std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno))});
        return check;
    }

    Checker checker(info);
    std::vector<char> chunk(kReadChunk);
    std::string line;  // what the loader's buffer holds of the current line
    size_t limit = checker.limit();
    bool cut = false;
    bool any_text = false;
    int32_t number = 0;
    ssize_t got = 0;
    while ((got = ReadSome(file.get(), chunk.data(), chunk.size())) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[static_cast<size_t>(i)];
            // NULs, line ends and blanks alone do not count, so such a file gets no missing-[Init]
            // report.
            if (c != '\n' && c != '\0' && !IsBlank(c)) any_text = true;
            if (c == '\n') {
                // The line feed is part of the line when it fits the buffer.
                if (line.size() < limit) line.push_back('\n');
                checker.OnLine(++number, line, cut);
                line.clear();
                cut = false;
                // Asked again after each line, because a header may have entered or left [Init]
                // and changed the buffer size.
                limit = checker.limit();
            } else if (line.size() < limit) {
                line.push_back(c);
            } else if (!IsBlank(c)) {
                cut = true;
            }
        }
    }
    // A read error discards everything the checker found so far and leaves only the read error,
    // with exists still true.
    if (got < 0) {
        check.dropped.push_back({0, 0, Format("Datei nicht lesbar: %s", std::strerror(errno))});
        return check;
    }
    // A last line without a line feed is checked too.
    if (!line.empty() || cut) checker.OnLine(++number, line, cut);
    checker.Finish(any_text);
    check.dropped = std::move(checker.dropped);
    return check;
}

// Copies the file to "<path>.<local time as %Y%m%d-%H%M%S>" and returns that name. When the name
// is taken it adds "-2" up to "-100". On failure it returns an empty name, with error set to the
// errno, or EEXIST after 100 taken names.
std::string KeepOriginal(const std::string& path, time_t now, int& error) {
    error = 0;
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    const Descriptor source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (source.get() < 0 || fstat(source.get(), &st) != 0) {
        error = errno;
        return {};
    }
    // A copy rather than a link, so the kept file never depends on how the
    // original is rewritten.
    constexpr int kAttempts = 100;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::string name = path + "." + stamp;
        if (attempt > 1) name += "-" + std::to_string(attempt);
        // O_EXCL makes sure an existing file is never overwritten. The copy takes the original's
        // permission bits, as narrowed by the umask.
        const Descriptor kept(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
        if (kept.get() < 0) {
            if (errno == EEXIST) continue;
            error = errno;
            return {};
        }
        std::vector<char> buffer(kReadChunk);
        bool complete = true;
        ssize_t n = 0;
        // A short write continues from where it stopped. A write that returns 0 ends the copy as a
        // failure.
        while (complete && (n = ReadSome(source.get(), buffer.data(), buffer.size())) > 0) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(kept.get(), buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    complete = false;
                    break;
                }
                done += w;
            }
        }
        // The copy is synced before its name is returned. On any failure the partial copy is
        // unlinked, and EIO stands in when errno is 0, as after a write that returned 0.
        if (n < 0 || !complete || fsync(kept.get()) != 0) {
            error = errno != 0 ? errno : EIO;
            unlink(name.c_str());
            return {};
        }
        return name;
    }
    error = EEXIST;
    return {};
}

// Every entry goes to the monitor output, but only the first kLoggedReports are sent as warnings
// to the message queue, followed by one line with the count of the rest. Example: kLoggedReports +
// 3 entries give that many warnings plus one naming 3.
void ReportDroppedLines(const std::string& path, const ConfigCheck& check) {
    int logged = 0;
    for (const DroppedLines& lines : check.dropped) {
        std::string text;
        // Entries with first 0 concern the whole file and name no line. A run of one line says
        // "Zeile", a longer run "Zeilen first-last".
        if (lines.first == 0) text = Format("Konfiguration %s: %s", path.c_str(), lines.reason.c_str());
        else if (lines.first == lines.last)
            text = Format("Konfiguration %s, Zeile %ld: %s", path.c_str(), static_cast<long>(lines.first),
                          lines.reason.c_str());
        else
            text = Format("Konfiguration %s, Zeilen %ld-%ld: %s", path.c_str(), static_cast<long>(lines.first),
                          static_cast<long>(lines.last), lines.reason.c_str());
        ux_print_moni("%s\n", text.c_str());
        if (logged++ < kLoggedReports) writeMsg(&rMsq, PMS_WARNING, 0, "%s", text.c_str());
    }
    if (logged > kLoggedReports)
        writeMsg(&rMsq, PMS_WARNING, 0, "Konfiguration %s: %d weitere Meldungen auf der Monitor-Ausgabe", path.c_str(),
                 logged - kLoggedReports);
}

}  // namespace datasrv
