// The reference server's store: archive values and status words keyed by
// (server tag, slot time), so a slot sent twice is stored once, and the
// current values and status words with their receive time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "arc_protocol.hpp"

namespace arcsrv {

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creates) the database; false with a message in *error.
    bool Open(const std::string& path, std::string* error);
    // Stores the frame's values in one transaction; false on a database error.
    bool Put(const arc::Frame& frame, int64_t received_epoch, std::string* error);

    // Query mode: CSV of the tag's archive rows, of all current values, or
    // the row counts.  0, or 1 after a database error.
    int PrintTag(int32_t tag, std::FILE* out);
    int PrintCurrent(std::FILE* out);
    int PrintCounts(std::FILE* out);

private:
    bool Exec(const char* sql, std::string* error);
    sqlite3_stmt* Prepare(const char* sql, std::string* error);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_value_ = nullptr;
    sqlite3_stmt* put_status_ = nullptr;
    sqlite3_stmt* put_current_ = nullptr;
    sqlite3_stmt* put_current_status_ = nullptr;
};

// Slot time of a frame: whole seconds since 1899-12-30 00:00 UTC.
int64_t SlotSeconds(double utc_days);
// "YYYY-MM-DD HH:MM:SS" of seconds since 1899-12-30 00:00.
std::string FormatSlot(int64_t seconds);

}  // namespace arcsrv
