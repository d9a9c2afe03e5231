// The pieces of one CSV export file: the period clock, the file name, the
// data line and the write that makes a file visible only when complete.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Seconds of a Jul time on the Unix scale plus one day (the day of the year
// counts from 1).  It only serves to number the export periods, in 64 bits so
// that it runs on past 2038.
int64_t JulToEpoch(double jul);

namespace qx_export {

inline constexpr int kPeriodSeconds = 900;
inline constexpr size_t kPathLimit = 1023;  // the whole file path, as before
inline constexpr size_t kUserFieldText = 250;
inline constexpr std::string_view kColumnLine = "Timestamp;Meter status byte;OBIS 1.8;OBIS 1.29\n";
inline constexpr std::string_view kPartSuffix = ".part";

// Notes the period number and tells whether it moved.  The first number seen
// is only noted.
class PeriodWatch {
public:
    enum class Seen { First, Same, Changed };
    Seen Observe(int64_t period);

private:
    bool noted_ = false;
    int64_t period_ = 0;
};

// "09-Dec-2024_13-21-05.042": UTC day, month name, year, time and
// milliseconds.
std::string ExportStamp(const timeval& now);

// True when the pattern holds no conversion but "%%" and at most three "%s".
bool FilenameFormatValid(std::string_view format);

// The pattern with its "%s" replaced in turn by the three parts and "%%" by
// '%'; nothing for a pattern that FilenameFormatValid refuses.
std::optional<std::string> FormatFilename(std::string_view format, const std::array<std::string, 3>& parts);

// A user-field text as it enters a file name: without its first five
// characters (the field's label, "ZPN: "), with '/' replaced, and never "."
// or "..", so the name stays inside the export directory.
std::string UserFieldNamePart(std::string_view text);

struct DataLine {
    double time;         // Jul time (UTC) of the line
    double reading;      // last reading of the period with a value
    double consumption;  // its advance over the reading at the period start
};

// The data line from one tag's archive column: rows counts up to the last
// non-empty row, row 0 lies at start, rows are inter seconds apart.  Nothing
// when the read returned no row.
std::optional<DataLine> ComputeDataLine(std::span<const double> column, int rows, double start, int inter);

// The whole file: the three header lines, the column line and the data line
// when there is one.
std::string CsvContent(const std::array<std::string, 3>& headers, const std::optional<DataLine>& line);

// Writes the content under path + ".part" and renames it to path once it is
// completely written and closed, so a reader looking for "*.csv" never sees a
// partial file.  False (and no file left behind) when anything fails.
bool WriteCsvFile(const std::string& path, std::string_view content);

}  // namespace qx_export
