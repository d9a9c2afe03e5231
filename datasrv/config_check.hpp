// What a start's load of the configuration file left out.  The data server
// writes the file back right after loading it, so whatever the load did not
// take would be gone: every such line is found here, and the original is
// kept beside the file before it is overwritten.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qx.h"

namespace datasrv {

// A run of lines dropped for the same reason; first = last = 0 for what is
// not a line (a missing section, an unreadable file).
struct DroppedLines {
    int32_t first = 0;
    int32_t last = 0;
    std::string reason;

    bool operator==(const DroppedLines&) const = default;
};

struct ConfigCheck {
    bool exists = false;  // a file was there (a missing file loses nothing)
    std::vector<DroppedLines> dropped;

    bool lost_anything() const { return !dropped.empty(); }
    int32_t dropped_line_count() const;
};

// Walks the file as the loader reads it and lists every line that did not
// reach the database: lines outside the sections the loader reads, lines
// that are not a key and value, unknown keys, lines longer than the loader's
// line buffer, tag numbers out of range (with the lines of their block),
// unusable user-field definitions and values, and addends that are not in
// the loaded sum-entry table.  info holds the user-field definitions as
// loaded; the sum entries are looked up in the attached TagAdd table, so
// this runs after the load.
ConfigCheck CheckConfiguration(const char* path, const Info& info);

// Keeps the file at path under path + "." + the local time of now
// ("YYYYMMDD-HHMMSS", "-2", "-3" ... added while that name is taken).  The
// name kept, or "" with error set when the original cannot be kept.
std::string KeepOriginal(const std::string& path, time_t now, int& error);

// Reports the dropped lines on the monitor output (every one) and on the
// log queue (the first kLoggedReports, then their number).
inline constexpr int kLoggedReports = 20;
void ReportDroppedLines(const std::string& path, const ConfigCheck& check);

}  // namespace datasrv
