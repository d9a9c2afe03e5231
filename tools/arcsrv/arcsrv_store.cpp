/*
 * Keeps received frames in an SQLite database and prints them back as CSV for query mode. Open
 * creates the four tables and prepares one insert statement per frame kind. Put picks the
 * statement by the frame's function and writes all of a frame's rows in one transaction. Archive
 * rows are upserted, so a slot sent again overwrites its row and bumps its sends counter, while
 * current rows are replaced outright. SlotSeconds turns frame times in days into whole seconds and
 * FormatSlot turns them back into text; one mutex serializes Put and the Print methods on the
 * shared connection.
 */
#include "arcsrv_store.hpp"

#include <cmath>
#include <ctime>

namespace arcsrv {
namespace {

constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 in days since 1899-12-30

// Rows are keyed by (slot, tag): a frame is one slot of many tags, so its
// rows land side by side in the tree instead of on one page per tag.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS archive(tag INTEGER NOT NULL, slot INTEGER NOT NULL, inter INTEGER,"
    " value REAL, sends INTEGER NOT NULL DEFAULT 1, received INTEGER, PRIMARY KEY(slot, tag)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS archive_status(tag INTEGER NOT NULL, slot INTEGER NOT NULL, inter INTEGER,"
    " status INTEGER, sends INTEGER NOT NULL DEFAULT 1, received INTEGER, PRIMARY KEY(slot, tag)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS current(tag INTEGER PRIMARY KEY, value REAL, time INTEGER, received INTEGER);"
    "CREATE TABLE IF NOT EXISTS current_status(tag INTEGER PRIMARY KEY, status INTEGER, time INTEGER,"
    " received INTEGER);";

// Empty field when the row has no such value; a NULL, which Put stores for NaN, prints #QNAN, and
// %.17g keeps enough digits to read the double back exactly.
void PrintValue(std::FILE* out, sqlite3_stmt* st, int column, bool present) {
    if (!present) return;
    if (sqlite3_column_type(st, column) == SQLITE_NULL) std::fputs("#QNAN", out);
    else std::fprintf(out, "%.17g", sqlite3_column_double(st, column));
}

}  // namespace

int64_t SlotSeconds(double utc_days) {
    // Non-finite or far-out times map to slot 0 instead of overflowing the conversion.
    if (!std::isfinite(utc_days) || std::fabs(utc_days) > 1e7) return 0;
    // Rounds to the nearest second: 1.5 days gives 129600, and a fraction worth 0.4 s rounds down.
    return std::llround(utc_days * 86400.0);
}

std::string FormatSlot(int64_t seconds) {
    // Shifts from the 1899-12-30 base to Unix time: a slot of 25569*86400 + 3661 seconds becomes
    // Unix 3661, printed with the time 01:01:01.
    const time_t unix_time = time_t(seconds - kUnixEpochDay * 86400);
    std::tm tm{};
    // Out-of-range times give "?" instead of a date.
    if (gmtime_r(&unix_time, &tm) == nullptr) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

Store::~Store() {
    for (sqlite3_stmt* st : {put_value_, put_status_, put_current_, put_current_status_}) sqlite3_finalize(st);
    if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

sqlite3_stmt* Store::Prepare(const char* sql, std::string* error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return nullptr;
    }
    return st;
}

bool Store::Open(const std::string& path, std::string* error) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // db_ is null only when no handle could be allocated; otherwise the handle carries the
        // message and the destructor still closes it.
        if (error != nullptr) *error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // Waits up to 5 s for a lock held by another connection to the same file before a statement
    // fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with synchronous=NORMAL: a frame is one transaction, and a power
    // loss may cost the last frames, which the client sends again anyway.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)) return false;
    if (!Exec(kSchema, error)) return false;
    // Parameters are 1 tag, 2 slot, 3 interval, 4 value and 5 receive time, the order Put binds
    // in; a repeat of (slot, tag) takes the new interval, value and receive time, and sends
    // reaches 3 after the third send.
    put_value_ = Prepare(
        "INSERT INTO archive(tag, slot, inter, value, received) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(slot, tag) DO UPDATE SET inter = excluded.inter, value = excluded.value,"
        " received = excluded.received, sends = sends + 1",
        error);
    put_status_ = Prepare(
        "INSERT INTO archive_status(tag, slot, inter, status, received) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(slot, tag) DO UPDATE SET inter = excluded.inter, status = excluded.status,"
        " received = excluded.received, sends = sends + 1",
        error);
    // One row per tag; REPLACE drops the old row, so time and received come from the latest frame,
    // and parameter 3 gets the slot seconds.
    put_current_ = Prepare("INSERT OR REPLACE INTO current(tag, value, time, received) VALUES(?1, ?2, ?3, ?4)", error);
    put_current_status_ =
        Prepare("INSERT OR REPLACE INTO current_status(tag, status, time, received) VALUES(?1, ?2, ?3, ?4)", error);
    // error holds the message of the last statement that failed to prepare; the statements that
    // did prepare are finalized by the destructor.
    return put_value_ != nullptr && put_status_ != nullptr && put_current_ != nullptr && put_current_status_ != nullptr;
}

bool Store::Put(const arc::Frame& frame, int64_t received_epoch, std::string* error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const int64_t slot = SlotSeconds(frame.time);
    sqlite3_stmt* st = nullptr;
    switch (frame.header.function) {
        case arc::kArchiveValues: st = put_value_; break;
        case arc::kArchiveStatus: st = put_status_; break;
        case arc::kCurrentValues: st = put_current_; break;
        // Any function other than the three named ones writes current status words.
        default: st = put_current_status_; break;
    }
    // Archive statements bind slot and interval right after the tag, while current ones bind the
    // slot as their time after the value; next follows these positions, 1 to 5 for archive and 1
    // to 4 for current.
    const bool archive = frame.header.function == arc::kArchiveValues || frame.header.function == arc::kArchiveStatus;
    if (!Exec("BEGIN", error)) return false;
    // A frame with n of 0 commits an empty transaction.
    for (int32_t i = 0; i < frame.n; ++i) {
        sqlite3_reset(st);
        sqlite3_bind_int(st, 1, frame.TagAt(i));
        int next = 2;
        if (archive) {
            sqlite3_bind_int64(st, next++, slot);
            sqlite3_bind_int(st, next++, frame.interval);
        }
        if (arc::CarriesDoubles(frame.header.function)) {
            const double v = frame.ValueAt(i);
            if (std::isnan(v)) sqlite3_bind_null(st, next++);
            else sqlite3_bind_double(st, next++, v);
        } else {
            sqlite3_bind_int64(st, next++, int64_t(frame.StatusAt(i)));
        }
        if (!archive) sqlite3_bind_int64(st, next++, slot);
        sqlite3_bind_int64(st, next, received_epoch);
        if (sqlite3_step(st) != SQLITE_DONE) {
            if (error != nullptr) *error = sqlite3_errmsg(db_);
            // The reset comes before the rollback, so the statement holds no open step when the
            // transaction ends; rows written earlier from this frame are discarded with it.
            sqlite3_reset(st);
            Exec("ROLLBACK", nullptr);
            return false;
        }
    }
    sqlite3_reset(st);
    return Exec("COMMIT", error);
}

int Store::PrintTag(int32_t tag, std::FILE* out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    // Prepared on each call. The union of the tag's slots from both archive tables, left-joined to
    // each table, gives one row per slot even when only the value or only the status arrived; the
    // IS NOT NULL columns tell which.
    sqlite3_stmt* st = Prepare(
        "SELECT k.slot, a.slot IS NOT NULL, a.value, s.slot IS NOT NULL, s.status, a.sends, s.sends FROM"
        " (SELECT slot FROM archive WHERE tag = ?1 UNION SELECT slot FROM archive_status WHERE tag = ?1) k"
        " LEFT JOIN archive a ON a.tag = ?1 AND a.slot = k.slot"
        " LEFT JOIN archive_status s ON s.tag = ?1 AND s.slot = k.slot ORDER BY k.slot",
        &error);
    if (st == nullptr) {
        std::fprintf(stderr, "qx_arcsrv: %s\n", error.c_str());
        return 1;
    }
    sqlite3_bind_int(st, 1, tag);
    // Missing parts leave their columns empty; a status-only slot prints its time, an empty value,
    // the status, an empty value count and the status count.
    std::fprintf(out, "slot_utc,value,status,value_sends,status_sends\n");
    while (sqlite3_step(st) == SQLITE_ROW) {
        const bool has_value = sqlite3_column_int(st, 1) != 0;
        const bool has_status = sqlite3_column_int(st, 3) != 0;
        std::fprintf(out, "%s,", FormatSlot(sqlite3_column_int64(st, 0)).c_str());
        PrintValue(out, st, 2, has_value);
        std::fputc(',', out);
        if (has_status) std::fprintf(out, "%lld", static_cast<long long>(sqlite3_column_int64(st, 4)));
        std::fputc(',', out);
        if (has_value) std::fprintf(out, "%d", sqlite3_column_int(st, 5));
        std::fputc(',', out);
        if (has_status) std::fprintf(out, "%d", sqlite3_column_int(st, 6));
        std::fputc('\n', out);
    }
    sqlite3_finalize(st);
    return 0;
}

int Store::PrintCurrent(std::FILE* out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    sqlite3_stmt* st = Prepare(
        "SELECT k.tag, v.tag IS NOT NULL, v.value, s.tag IS NOT NULL, s.status, v.time, v.received FROM"
        " (SELECT tag FROM current UNION SELECT tag FROM current_status) k"
        " LEFT JOIN current v ON v.tag = k.tag LEFT JOIN current_status s ON s.tag = k.tag ORDER BY k.tag",
        &error);
    if (st == nullptr) {
        std::fprintf(stderr, "qx_arcsrv: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(out, "tag,value,status,time_utc,received_utc\n");
    while (sqlite3_step(st) == SQLITE_ROW) {
        const bool has_value = sqlite3_column_int(st, 1) != 0;
        const bool has_status = sqlite3_column_int(st, 3) != 0;
        std::fprintf(out, "%d,", sqlite3_column_int(st, 0));
        PrintValue(out, st, 2, has_value);
        std::fputc(',', out);
        if (has_status) std::fprintf(out, "%lld", static_cast<long long>(sqlite3_column_int64(st, 4)));
        std::fputc(',', out);
        // Time and receive time come from the value row only; a tag with just a status prints both
        // empty.
        if (has_value) {
            // received holds the Unix seconds passed to Put, so it needs no epoch shift, while the
            // time column holds slot seconds and goes through FormatSlot.
            const time_t received = time_t(sqlite3_column_int64(st, 6));
            std::tm tm{};
            char text[32] = "?";
            if (gmtime_r(&received, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            std::fprintf(out, "%s,%s", FormatSlot(sqlite3_column_int64(st, 5)).c_str(), text);
        } else {
            std::fputc(',', out);
        }
        std::fputc('\n', out);
    }
    sqlite3_finalize(st);
    return 0;
}

int Store::PrintCounts(std::FILE* out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    sqlite3_stmt* st = Prepare(
        "SELECT (SELECT count(*) FROM archive), (SELECT count(*) FROM archive_status),"
        " (SELECT count(*) FROM current), (SELECT count(*) FROM current_status)",
        &error);
    // A failed step is reported the same way as a failed prepare.
    if (st == nullptr || sqlite3_step(st) != SQLITE_ROW) {
        std::fprintf(stderr, "qx_arcsrv: %s\n", error.c_str());
        sqlite3_finalize(st);
        return 1;
    }
    std::fprintf(
        out, "archive,archive_status,current,current_status\n%lld,%lld,%lld,%lld\n",
        static_cast<long long>(sqlite3_column_int64(st, 0)), static_cast<long long>(sqlite3_column_int64(st, 1)),
        static_cast<long long>(sqlite3_column_int64(st, 2)), static_cast<long long>(sqlite3_column_int64(st, 3)));
    sqlite3_finalize(st);
    return 0;
}

}  // namespace arcsrv
