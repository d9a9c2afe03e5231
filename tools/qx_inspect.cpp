// qx_inspect: looks into a running system.  Attaches to the data server and
// prints the tags, the raw values, a range of the interval archive as CSV or
// the waiting log messages, or asks every program to stop.
//
//   qx_inspect tags [NR...]        configured tags (Fkt != 0), or the given ones
//   qx_inspect raw [NR...]         raw values written so far, or the given ones
//   qx_inspect archive [--status] [--detail] [--verbose] (--last SECONDS | --from TIME --to TIME) NR...
//                                  archive rows as CSV (UTC times)
//   qx_inspect log                 takes the waiting messages off the log queue
//   qx_inspect stop                sets Stop and sends the data server its stop command
//
// TIME is "now", "now-SECONDS" or a UTC time "YYYY-MM-DD HH:MM[:SS]" (a 'T'
// may replace the blank).  --plant gives the display for a plant engineer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attach_state.hpp"
#include "qx.h"

namespace {

constexpr double kUnixEpochJul = 25569.0;  // 1970-01-01 as a Jul day

#ifndef QX_VERSION
#define QX_VERSION "unknown"
#endif

constexpr char kUsage[] =
    "usage: qx_inspect tags [NR...]\n"
    "       qx_inspect raw [NR...]\n"
    "       qx_inspect archive [--status] [--detail] [--verbose] (--last SECONDS | --from TIME --to TIME) NR...\n"
    "       qx_inspect log\n"
    "       qx_inspect stop\n"
    "TIME: now, now-SECONDS, or UTC \"YYYY-MM-DD HH:MM[:SS]\"\n"
    "--plant (with tags, raw, archive): values at their tags' decimals (Nach), units,\n"
    "        a dash where there is no value, status flags by name\n";

constexpr char kHelp[] =
    "\n"
    "Looks into the running system through the data server qx_datasrv (run it in\n"
    "the IPC namespace of that data server, e.g. with nsenter --ipc --target PID):\n"
    "  tags      configured tags (Fkt not 0), or the given ones\n"
    "  raw       raw values written so far, or the given ones\n"
    "  archive   interval archive rows as CSV (UTC times); --status adds the status\n"
    "            words, --detail reads the detail archive, --verbose names the files.\n"
    "            Long ranges are read a day at a time\n"
    "  log       takes the waiting messages off the log queue 0xAFFE0001 and prints\n"
    "            them: they are gone from the queue afterwards.  The queue belongs to\n"
    "            the supervisor qx_ctrl, which writes them to its log; while it runs,\n"
    "            read its log file instead\n"
    "  stop      sets Stop in the database and sends the data server its stop command\n"
    "\n"
    "Environment: QX_ROOT, when set and not empty, holds the fixed paths\n"
    "(/home/kwz/...) below it.  Exit status: 0 done, 1 failed, 2 bad arguments.\n";

void Usage() { std::fputs(kUsage, stderr); }

struct Database {
    VelmoSystem* sys = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
};

// A whole decimal number in [low, high], or nothing.
std::optional<long> ParseNumber(std::string_view text, long low, long high) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::vector<int32_t>> ParseNumbers(char** first, char** last, long high) {
    std::vector<int32_t> numbers;
    for (char** arg = first; arg != last; ++arg) {
        const auto number = ParseNumber(*arg, 1, high);
        if (!number) {
            std::fprintf(stderr, "qx_inspect: \"%s\" is not a number between 1 and %ld\n", *arg, high);
            return std::nullopt;
        }
        numbers.push_back(static_cast<int32_t>(*number));
    }
    return numbers;
}

// Fixed-width text of a record field: up to the first NUL, trailing blanks
// dropped, anything unprintable shown as '?'.
std::string FieldText(const char* field, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string Number(double value) {
    if (std::isnan(value)) return "#QNAN";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

// --plant: the display for a plant engineer (values at the tag's precision,
// a dash where there is none, units, status flags by name).
bool g_plant = false;

// A tag's value at its configured number of decimals (Nach), else as the
// tag table shows it; a dash when there is none.
std::string PlantValue(double value, int32_t decimals) {
    if (std::isnan(value)) return "-";
    char buffer[64];
    if (decimals >= 0 && decimals <= 9) std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), value);
    else std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

struct StatusFlag {
    uint32_t bit;
    const char* name;
};
constexpr StatusFlag kStatusFlags[] = {
    {ST_IRREGULAR, "IRREGULAR"},
    {ST_BYPASS, "BYPASS"},
    {ST_ALARM_LL, "ALARM_LL"},
    {ST_ALARM_L, "ALARM_L"},
    {ST_ALARM_H, "ALARM_H"},
    {ST_ALARM_HH, "ALARM_HH"},
    {ST_START, "START"},
    {ST_DIVZERO, "DIVZERO"},
    {ST_NOARCHIVE, "NOARCHIVE"},
    {ST_CONFIG, "CONFIG"},
    {ST_NOINPUT, "NOINPUT"},
    {ST_GATE_OFF, "GATE_OFF"},
    {ST_OFF, "OFF"},
    {ST_EXPIRED, "EXPIRED"},
    {ST_SUBST, "SUBST"},
    {ST_NOTREADY, "NOTREADY"},
    {ST_FEEDBACK, "FEEDBACK"},
};

// "EXPIRED SUBST (06000000)", "ok (00000000)"; bits without a name as bitN.
std::string StatusFlags(uint32_t status) {
    std::string names;
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t mask = 1u << bit;
        if ((status & mask) == 0) continue;
        if (!names.empty()) names += ' ';
        const char* name = nullptr;
        for (const StatusFlag& flag : kStatusFlags)
            if (flag.bit == mask) name = flag.name;
        names += name != nullptr ? std::string(name) : "bit" + std::to_string(bit);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08" PRIX32, status);
    return (names.empty() ? std::string("ok") : names) + " (" + hex + ")";
}

// A tag's unit: the start of its text, when that is printable text (an
// unconfigured text is all 0xFF, a formula may keep a number there).
std::string Unit(const Tags& tag) {
    constexpr size_t kUnitChars = 8;
    std::string unit;
    for (size_t i = 0; i < kUnitChars && tag.Text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag.Text[i]);
        if (c < 0x20 || c >= 0x7F) return "";
        unit.push_back(static_cast<char>(c));
    }
    while (!unit.empty() && unit.back() == ' ') unit.pop_back();
    return unit;
}

// The UTC time of epoch seconds in a strftime format.
std::string Utc(int64_t epoch, const char* format) {
    const time_t t = static_cast<time_t>(epoch);
    tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &utc);
    return buffer;
}

std::string UtcDateTime(int64_t epoch) { return Utc(epoch, "%Y-%m-%d %H:%M:%S"); }

int ShowTags(const Database& db, const std::vector<int32_t>& wanted) {
    if (g_plant) std::printf("%5s  %-31s %12s %-8s %12s  %s\n", "Nr", "Name", "Value", "Unit", "Mean", "Status");
    else std::printf("%5s  %-31s %4s %14s %10s %14s\n", "Nr", "Bez", "Fkt", "Ist", "Status", "Mittel");
    const auto show = [&](int nr) {
        const Tags& t = db.tags[nr];
        if (g_plant) {
            std::printf("%5d  %-31s %12s %-8s %12s  %s\n", nr, FieldText(t.Bez, sizeof t.Bez).c_str(),
                        PlantValue(t.Ist, t.Nach).c_str(), Unit(t).c_str(), PlantValue(t.Mittel, t.Nach).c_str(),
                        StatusFlags(t.Status).c_str());
            return;
        }
        std::printf("%5d  %-31s %4d %14s   %08" PRIX32 " %14s\n", nr, FieldText(t.Bez, sizeof t.Bez).c_str(), t.Fkt,
                    Number(t.Ist).c_str(), t.Status, Number(t.Mittel).c_str());
    };
    if (!wanted.empty()) {
        for (const int32_t nr : wanted) show(nr);
        return 0;
    }
    for (int nr = 1; nr <= QX_N_TAG; ++nr)
        if (db.tags[nr].Fkt != 0) show(nr);
    return 0;
}

int ShowRaw(const Database& db, const std::vector<int32_t>& wanted) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (g_plant) std::printf("%5s %14s %-8s %10s %12s  %s\n", "Nr", "Value", "Unit", "Written", "Valid", "Status");
    else std::printf("%5s %14s %10s %10s %12s  %s\n", "Nr", "Ist", "Status", "WriteTime", "ValidUntil", "Info");
    const auto show = [&](int nr) {
        const Rohwerte& r = db.roh[nr];
        const bool written = r.WriteTime != 0 && r.WriteTime != 0xFFFFFFFFu;
        std::string valid = "never";
        if (r.ValidUntil != QX_VALID_FOREVER)
            valid = r.ValidUntil >= now ? "+" + std::to_string(r.ValidUntil - now) + " s" : "expired";
        if (g_plant) {
            std::printf("%5d %14s %-8s %10s %12s  %s\n", nr, PlantValue(r.Ist, -1).c_str(),
                        FieldText(r.Info, sizeof r.Info).c_str(), written ? Utc(r.WriteTime, "%H:%M:%S").c_str() : "-",
                        valid.c_str(), StatusFlags(r.Status).c_str());
            return;
        }
        std::printf("%5d %14s   %08" PRIX32 " %10s %12s  %s\n", nr, Number(r.Ist).c_str(), r.Status,
                    written ? Utc(r.WriteTime, "%H:%M:%S").c_str() : "-", valid.c_str(),
                    FieldText(r.Info, sizeof r.Info).c_str());
    };
    if (!wanted.empty()) {
        for (const int32_t nr : wanted) show(nr);
        return 0;
    }
    for (int nr = 1; nr <= QX_N_ROH; ++nr) {
        const uint32_t written = db.roh[nr].WriteTime;
        if (written != 0 && written != 0xFFFFFFFFu) show(nr);
    }
    return 0;
}

double JulOfEpoch(int64_t epoch) {
    const time_t t = static_cast<time_t>(epoch);
    tm utc{};
    gmtime_r(&t, &utc);
    return TimeToJul(time_velmo{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec});
}

int64_t EpochOfJul(double jul) { return std::llround((jul - kUnixEpochJul) * 86400.0); }

// "now", "now-SECONDS" or "YYYY-MM-DD[ T]HH:MM[:SS]" (UTC) as epoch seconds.
std::optional<int64_t> ParseTime(std::string_view text) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (text == "now") return now;
    if (text.substr(0, 4) == "now-") {
        const auto back = ParseNumber(text.substr(4), 0, 100L * 366 * 86400);
        if (!back) return std::nullopt;
        return now - *back;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const std::string s(text);
    const int got = std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d%n:%2d%n", &year, &month, &day, &hour, &minute,
                                &used, &second, &used);
    if (got < 5 || static_cast<size_t>(used) != s.size()) return std::nullopt;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return static_cast<int64_t>(timegm(&utc));
}

// The library reports on the monitor output (standard output).  While it
// attaches or reads, that output goes elsewhere, so tables and CSV stay clean.
class MonitorRedirect {
public:
    enum Target { kDiscard, kStderr };
    explicit MonitorRedirect(Target target) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = target == kStderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && fd >= 0) dup2(fd, STDOUT_FILENO);
        if (target == kDiscard && fd >= 0) close(fd);
    }
    ~MonitorRedirect() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    MonitorRedirect(const MonitorRedirect&) = delete;
    MonitorRedirect& operator=(const MonitorRedirect&) = delete;

private:
    int saved_ = -1;
};

// The data server's command queue exists while it runs.  Looked up without
// creating anything, so asking never leaves a queue behind.
bool DataServerRuns() {
    if (msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0) >= 0) return true;
    std::fputs(
        "qx_inspect: no data server runs in this IPC namespace (no command queue 0xAFFE0002).\n"
        "Start qx_datasrv first, or enter the IPC namespace of the running one:\n"
        "  nsenter --ipc --target <pid of qx_datasrv> qx_inspect ...\n",
        stderr);
    return false;
}

// The attach's own report lines are of no use here; a failure is reported
// with its code.
std::optional<Database> Attach(int argc, char** argv) {
    if (!DataServerRuns()) return std::nullopt;
    Database db;
    int attached = 0;
    {
        MonitorRedirect silenced(MonitorRedirect::kDiscard);
        attached = QXInit(argc, argv, 0, nullptr, &db.sys, &db.roh, &db.tags);
    }
    if (attached < 1) {
        std::fprintf(stderr, "qx_inspect: no data server to attach to (QXInit %d)\n", attached);
        return std::nullopt;
    }
    return db;
}

struct ArchiveRequest {
    bool status = false;
    bool detail = false;
    bool verbose = false;
    int64_t from = 0;
    int64_t to = 0;
    std::vector<int32_t> tags;
};

std::optional<ArchiveRequest> ParseArchiveRequest(int argc, char** argv) {
    ArchiveRequest request;
    std::optional<int64_t> from, to, last;
    int i = 0;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--status") {
            request.status = true;
        } else if (arg == "--detail") {
            request.detail = true;
        } else if (arg == "--verbose") {
            request.verbose = true;
        } else if (arg == "--last" && has_value) {
            last = ParseNumber(argv[++i], 1, 100L * 366 * 86400);
            if (!last) {
                std::fprintf(stderr, "qx_inspect: --last wants a number of seconds, not \"%s\"\n", argv[i]);
                return std::nullopt;
            }
        } else if ((arg == "--from" || arg == "--to") && has_value) {
            const auto time = ParseTime(argv[++i]);
            if (!time) {
                std::fprintf(stderr, "qx_inspect: \"%s\" is not a time\n", argv[i]);
                return std::nullopt;
            }
            (arg == "--from" ? from : to) = time;
        } else if (arg.substr(0, 2) == "--") {
            std::fprintf(stderr, "qx_inspect: unknown or incomplete option \"%s\"\n", argv[i]);
            return std::nullopt;
        } else {
            break;
        }
    }
    if (last) {
        request.to = static_cast<int64_t>(std::time(nullptr));
        request.from = request.to - *last;
    } else if (from && to) {
        request.from = *from;
        request.to = *to;
        if (request.to < request.from) {
            std::fprintf(stderr, "qx_inspect: the end %s lies before the start %s\n", UtcDateTime(request.to).c_str(),
                         UtcDateTime(request.from).c_str());
            return std::nullopt;
        }
    } else {
        std::fputs("qx_inspect: archive needs --last SECONDS or --from TIME --to TIME\n", stderr);
        return std::nullopt;
    }
    auto tags = ParseNumbers(argv + i, argv + argc, QX_N_TAG);
    if (!tags) return std::nullopt;
    if (tags->empty()) {
        std::fputs("qx_inspect: archive needs at least one tag number\n", stderr);
        return std::nullopt;
    }
    request.tags = std::move(*tags);
    return request;
}

struct FreeTable {
    void operator()(void* table) const { std::free(table); }
};
using ValueTable = std::unique_ptr<double, FreeTable>;
using StatusTable = std::unique_ptr<uint32_t, FreeTable>;

// Room for one piece of a read: a long range is read in pieces of at most a
// day, each small enough for this, so the memory used does not grow with
// the range.
constexpr size_t kPieceBytes = 4u << 20;
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// The UTC days (days since 1970-01-01) for which the archive directory holds
// a file ("YYYYMMDD..." names), so a range of decades opens only the files
// that are there.  Nothing when the directory cannot be read.
std::optional<std::set<int64_t>> DaysWithFiles(const char* directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) return std::nullopt;
    std::set<int64_t> days;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() < 8 || name.find_first_not_of("0123456789") < 8) continue;
        tm utc{};
        utc.tm_year = std::atoi(std::string(name.substr(0, 4)).c_str()) - 1900;
        utc.tm_mon = std::atoi(std::string(name.substr(4, 2)).c_str()) - 1;
        utc.tm_mday = std::atoi(std::string(name.substr(6, 2)).c_str());
        days.insert(FloorDiv(static_cast<int64_t>(timegm(&utc)), kSecondsPerDay));
    }
    return days;
}

// Writes the CSV lines of one piece [from, to] (epoch seconds, within one
// UTC day): one line per slot time that holds at least one element, the UTC
// time, then per tag its value (empty when there is none) and, with
// --status, its status word in hexadecimal (empty when none was archived).
// False when a read fails.
bool ShowArchivePiece(const Database& db, const ArchiveRequest& request, int interval, int64_t from, int64_t to) {
    const double start = JulOfEpoch(from);
    const double end = JulOfEpoch(to);
    const int32_t n = static_cast<int32_t>(request.tags.size());
    int32_t value_rows = 0, status_rows = 0;
    double* values_out = nullptr;
    uint32_t* status_out = nullptr;
    int32_t read_values = 0, read_status = 0;
    {
        // Which files were opened or missing: on standard error with --verbose.
        MonitorRedirect report(request.verbose ? MonitorRedirect::kStderr : MonitorRedirect::kDiscard);
        const auto values_of = request.detail ? ReadDetailUTC : ReadArchivUTC;
        const auto status_of = request.detail ? ReadDetailStatusUTC : ReadArchivStatusUTC;
        read_values = values_of(start, end, db.sys, db.tags, n, request.tags.data(), &value_rows, &values_out);
        if (request.status)
            read_status = status_of(start, end, db.sys, db.tags, n, request.tags.data(), &status_rows, &status_out);
    }
    const ValueTable values(values_out);
    const StatusTable status(status_out);
    if (read_values < 0 || read_status < 0 || (value_rows > 0 && !values) || (status_rows > 0 && !status)) {
        std::fprintf(stderr, "qx_inspect: reading the archive from %s to %s failed (%d)\n", UtcDateTime(from).c_str(),
                     UtcDateTime(to).c_str(), read_values < 0 ? read_values : read_status);
        return false;
    }

    const int64_t first = EpochOfJul(TrimTime(interval, start));
    const int32_t rows = value_rows > status_rows ? value_rows : status_rows;
    std::string line;
    for (int32_t r = 0; r < rows; ++r) {
        const int64_t time = first + int64_t{r} * interval;
        if (time > to) break;  // a read may reach into the next day's first slot
        line = UtcDateTime(time);
        bool any = false;
        if (g_plant) {
            // Aligned values at their tags' precision; statuses other than 0 by name.
            std::string flags;
            for (int32_t k = 0; k < n; ++k) {
                const size_t at = size_t(r) * size_t(n) + size_t(k);
                const double v = r < value_rows ? values.get()[at] : GetNan();
                any = any || !std::isnan(v);
                char cell[48];
                std::snprintf(cell, sizeof cell, " %12s", PlantValue(v, db.tags[request.tags[size_t(k)]].Nach).c_str());
                line += cell;
                const uint32_t st = r < status_rows ? status.get()[at] : 0xFFFFFFFFu;
                if (st != 0xFFFFFFFFu) any = true;
                if (st != 0xFFFFFFFFu && st != 0)
                    flags += "  " + std::to_string(request.tags[size_t(k)]) + ": " + StatusFlags(st);
            }
            if (any) std::printf("%s%s\n", line.c_str(), flags.c_str());
            continue;
        }
        for (int32_t k = 0; k < n; ++k) {
            const size_t at = size_t(r) * size_t(n) + size_t(k);
            line += ',';
            if (r < value_rows && !std::isnan(values.get()[at])) {
                char cell[32];
                std::snprintf(cell, sizeof cell, "%.15g", values.get()[at]);
                line += cell;
                any = true;
            }
            if (!request.status) continue;
            line += ',';
            if (r < status_rows && status.get()[at] != 0xFFFFFFFFu) {
                char cell[16];
                std::snprintf(cell, sizeof cell, "%08" PRIX32, status.get()[at]);
                line += cell;
                any = true;
            }
        }
        if (any) std::printf("%s\n", line.c_str());
    }
    return true;
}

int ShowArchive(const Database& db, const ArchiveRequest& request) {
    const int interval = request.detail ? db.sys->stoer_takt : db.sys->inter;
    if (interval <= 0) {
        std::fprintf(stderr, "qx_inspect: the %s archive is switched off (period %d)\n",
                     request.detail ? "detail" : "interval", interval);
        return 1;
    }
    const std::string directory = FieldText(db.sys->dir_archiv, sizeof db.sys->dir_archiv);
    const auto days = DaysWithFiles(directory.c_str());
    if (!days) {
        std::fprintf(stderr, "qx_inspect: cannot read the archive directory %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return 1;
    }

    if (g_plant) {
        std::printf("%-19s", "time (UTC)");
        for (const int32_t tag : request.tags) {
            const Tags& t = db.tags[tag];
            const std::string unit = Unit(t);
            const std::string head = std::to_string(tag) + (unit.empty() ? "" : " [" + unit + "]");
            std::printf(" %12s", head.c_str());
        }
        std::printf("%s\n", request.status ? "  status" : "");
    } else {
        std::printf("time_utc");
        for (const int32_t tag : request.tags) {
            std::printf(",%d", tag);
            if (request.status) std::printf(",%d.status", tag);
        }
        std::printf("\n");
    }

    const size_t row_bytes = request.tags.size() * sizeof(double);
    const int64_t piece_rows = std::max<int64_t>(1, static_cast<int64_t>(kPieceBytes / row_bytes));
    const int64_t piece_seconds = std::min<int64_t>(kSecondsPerDay, piece_rows * interval);
    for (auto day = days->lower_bound(FloorDiv(request.from, kSecondsPerDay));
         day != days->end() && *day <= FloorDiv(request.to, kSecondsPerDay); ++day) {
        const int64_t midnight = *day * kSecondsPerDay;
        const int64_t day_end = std::min(request.to, midnight + kSecondsPerDay - 1);
        // Pieces start on the day's slot grid, so every slot lands in one piece.
        for (int64_t from = std::max(request.from, midnight); from <= day_end;) {
            const int64_t next = midnight + ((from - midnight) / piece_seconds + 1) * piece_seconds;
            const int64_t to = std::min(day_end, next - 1);
            if (!ShowArchivePiece(db, request, interval, from, to)) return 1;
            from = next;
        }
    }
    std::fflush(stdout);
    return std::ferror(stdout) ? 1 : 0;
}

int ShowLog() {
    if (!DataServerRuns()) return 1;
    // Looked up, not created: without a queue there is nothing to read.
    const int id = msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), 0);
    if (id < 0) {
        std::fputs("qx_inspect: no log queue 0xAFFE0001 (no program has logged yet)\n", stderr);
        return 1;
    }
    std::fputs(
        "qx_inspect: the messages shown are taken off the log queue; a running supervisor\n"
        "(qx_ctrl) owns them and would have written them to its log.\n",
        stderr);
    sMsq queue{id, QX_KEY_LOG_QUEUE};
    for (;;) {
        QX_LogMsg message{};
        int32_t length = QX_LOG_RECORD_LEN;
        if (rcvMsg(&queue, &message, &length) <= 0) break;
        size_t length_of_text = strnlen(message.text, sizeof message.text);
        while (length_of_text > 0 &&
               (message.text[length_of_text - 1] == '\n' || message.text[length_of_text - 1] == '\r'))
            --length_of_text;
        const std::string text = FieldText(message.text, length_of_text);
        std::printf("%s pid %d sev %d code %d: %s\n", UtcDateTime(message.time).c_str(), message.pid, message.severity,
                    message.code, text.c_str());
    }
    return 0;
}

// Stop ends the core and the other polling programs; the data server ends on
// its own command.
int RequestStop() {
    Info* info = qx::attach_state().info;
    if (info != nullptr) info->Stop = 1;
    sMsq command{msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0), QX_KEY_CMD_QUEUE};
    if (command.msqId < 0) return 1;
    QX_CommandMsg message{};
    message.mtype = QX_CMD_STOP;
    int32_t length = QX_CMD_TEXT_SIZE + 4;
    return sndMsg(&command, &message, &length) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qx_inspect %s\n", QX_VERSION);
            return 0;
        }
    }
    // --plant may stand anywhere; the rest keeps its order.
    std::vector<char*> args(argv, argv + argc);
    const auto plant =
        std::find_if(args.begin() + 1, args.end(), [](const char* a) { return std::string_view(a) == "--plant"; });
    if (plant != args.end()) {
        g_plant = true;
        args.erase(plant);
        argc = static_cast<int>(args.size());
        argv = args.data();
    }
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string_view command = argv[1];
    char** rest = argv + 2;
    const int rest_count = argc - 2;

    if (command == "log") return ShowLog();

    std::optional<std::vector<int32_t>> numbers;
    std::optional<ArchiveRequest> archive;
    if (command == "tags") numbers = ParseNumbers(rest, rest + rest_count, QX_N_TAG);
    else if (command == "raw") numbers = ParseNumbers(rest, rest + rest_count, QX_N_ROH);
    else if (command == "archive") archive = ParseArchiveRequest(rest_count, rest);
    else if (command != "stop") {
        std::fprintf(stderr, "qx_inspect: unknown command \"%s\"\n", argv[1]);
        Usage();
        return 2;
    }
    if (command != "stop" && !numbers && !archive) return 2;

    const auto db = Attach(argc, argv);
    if (!db) return 1;
    if (command == "tags") return ShowTags(*db, *numbers);
    if (command == "raw") return ShowRaw(*db, *numbers);
    if (command == "archive") return ShowArchive(*db, *archive);
    return RequestStop();
}
