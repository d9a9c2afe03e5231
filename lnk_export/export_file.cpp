/*
 * Builds the parts of one CSV export. JulToEpoch numbers the 15-minute periods and PeriodWatch
 * reports when that number moves. ExportStamp and FormatFilename make the file name,
 * ComputeDataLine and CsvContent make the text, and WriteCsvFile puts it on disk. Only PeriodWatch
 * keeps state between calls: the last period it saw.
 */
#include "export_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "qx.h"

int64_t JulToEpoch(double jul) {
    time_velmo tv{};
    JulToTime(jul, &tv);
    const int64_t year = tv.year;
    const int64_t year_day = gregtoyday(GDATE{tv.month, tv.day, tv.year});
    // Counts the leap days from 1970 to the start of the year. For 1973 it gives 4/4 − 72/100 +
    // 372/400 = 1, the leap day of 1972.
    const int64_t leap_days = (year - 1969) / 4 - (year - 1901) / 100 + (year - 1601) / 400;
    const int64_t days = year_day + (year - 1970) * 365 + leap_days;
    return int64_t{tv.sec} + 60 * int64_t{tv.min} + 3600 * int64_t{tv.hour} + 86400 * days;
}

namespace qx_export {

PeriodWatch::Seen PeriodWatch::Observe(int64_t period) {
    // The first period has nothing to compare with, so it is stored and reported as First, not
    // Changed.
    if (!noted_) {
        noted_ = true;
        period_ = period;
        return Seen::First;
    }
    if (period == period_) return Seen::Same;
    period_ = period;
    return Seen::Changed;
}

std::string ExportStamp(const timeval& now) {
    static constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t seconds = now.tv_sec;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    // Keeps the table index within 0 to 11 whatever gmtime_r left in tm_mon.
    const int month = utc.tm_mon >= 0 && utc.tm_mon < 12 ? utc.tm_mon : 0;
    std::snprintf(text, sizeof text, "%.2d-%.3s-%4.4d_%2.2d-%2.2d-%2.2d.%3.3d", utc.tm_mday, kMonthNames[month],
                  utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return text;
}

std::optional<std::string> FormatFilename(std::string_view format, const std::array<std::string, 3>& parts) {
    std::string name;
    size_t next_part = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            name.push_back(format[i]);
            continue;
        }
        // A lone '%' at the end of the pattern has no conversion character and is refused.
        if (i + 1 >= format.size()) return std::nullopt;
        const char conversion = format[++i];
        if (conversion == '%') {
            name.push_back('%');
        } else if (conversion == 's' && next_part < parts.size()) {
            name += parts[next_part++];
        } else {
            return std::nullopt;
        }
    }
    return name;
}

// The parts are all empty here, so only the structure of the pattern decides.
bool FilenameFormatValid(std::string_view format) { return FormatFilename(format, {}).has_value(); }

std::string UserFieldNamePart(std::string_view text) {
    // A text of five characters or fewer leaves nothing; "ZPN: 12/3" gives "12_3".
    std::string part(text.size() > 5 ? text.substr(5) : std::string_view{});
    for (char& c : part) {
        if (c == '/') c = '_';
    }
    if (part == "." || part == "..") part.assign(part.size(), '_');
    return part;
}

std::optional<DataLine> ComputeDataLine(std::span<const double> column, int rows, double start, int inter) {
    if (rows < 1 || column.size() < static_cast<size_t>(rows)) return std::nullopt;
    DataLine line{start + static_cast<double>(rows - 1) * inter / 86400.0, GetNan(), GetNan()};
    const double first = column[0];
    for (size_t r = 1; r < static_cast<size_t>(rows); ++r) {
        // Each later row with a value overwrites the one before, so the last valued row wins. A
        // NaN first row leaves both values NaN.
        if (!IsNan(column[r]) && !IsNan(first)) {
            line.reading = column[r];
            line.consumption = column[r] - first;
        }
    }
    return line;
}

std::string CsvContent(const std::array<std::string, 3>& headers, const std::optional<DataLine>& line) {
    std::string content;
    for (const std::string& header : headers) {
        content += header;
        content += '\n';
    }
    content += kColumnLine;
    if (line) {
        time_velmo tv{};
        JulToTime(line->time, &tv);
        char text[128];
        std::snprintf(text, sizeof text, "%4.4d.%2.2d.%2.2d %2.2d:%2.2d;0;%.8g;%.8g\n", tv.year, tv.month, tv.day,
                      tv.hour, tv.min, line->reading, line->consumption);
        content += text;
    }
    return content;
}

bool WriteCsvFile(const std::string& path, std::string_view content) {
    const std::string part = path + std::string(kPartSuffix);
    // O_TRUNC drops a leftover .part from an earlier failed write.
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written > 0) {
            content.remove_prefix(static_cast<size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    // close can report write errors that surface late, so its failure also discards the file.
    if (close(fd) != 0) ok = false;
    if (ok && rename(part.c_str(), path.c_str()) == 0) return true;
    unlink(part.c_str());
    return false;
}

}  // namespace qx_export
