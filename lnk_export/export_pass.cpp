/*
 * Runs one export pass over the tag table. ExportPass picks each export tag. ExportTag reads that
 * tag's last period from the archive, takes the header lines and name parts from its user fields,
 * and writes the file through the export_file functions. One StampClock is shared by all tags of a
 * pass, so their file names differ in the time stamp.
 */
#include "export_pass.hpp"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "export_file.hpp"

namespace qx_export {

namespace {

struct FreeTable {
    // The table from ReadArchivUTC is released with std::free; the unique_ptr takes ownership
    // before any return.
    void operator()(double* table) const { std::free(table); }
};

// Formatted text of a user field of the tag; empty when the field does not
// exist or cannot be formatted.
std::string UserFieldText(int32_t tag, int field, int count) {
    if (field >= count) return {};
    std::array<char, kUserFieldText> text{};
    // A negative result from GetUserfieldText counts as no text.
    if (GetUserfieldText(tag, field, text.data(), static_cast<int>(text.size())) < 0) return {};
    // Forces a terminator in case the reader filled the buffer to its end.
    text.back() = '\0';
    return text.data();
}

}  // namespace

bool IsExportTag(const Tags& tag) { return tag.Fkt == 60 && tag.Hint[9] == 4; }

std::string StampClock::Next() {
    std::string stamp;
    // A millisecond at most, then the stamp moves on.
    for (int attempt = 0; attempt < 50; ++attempt) {
        timeval now{};
        gettimeofday(&now, nullptr);
        stamp = ExportStamp(now);
        if (stamp != last_) break;
        // Fifty pauses of 0.1 ms cover about 5 ms. If the stamp still matches after them, it is
        // kept as read.
        timespec pause{0, 100'000};
        nanosleep(&pause, nullptr);
    }
    last_ = stamp;
    return stamp;
}

bool ExportTag(const VelmoSystem* sys, const Tags* tags, int32_t tag, double last_archive, const BROLData& data,
               const PassOptions& options, StampClock& stamps) {
    // One period of 900 s in Jul days, so the read covers the 15 minutes ending at last_archive.
    const double start = last_archive - static_cast<double>(kPeriodSeconds) / 86400.0;
    int32_t rows = 0;
    double* raw_table = nullptr;
    ReadArchivUTC(start, last_archive, sys, tags, 1, &tag, &rows, &raw_table);
    const std::unique_ptr<double, FreeTable> table(raw_table);

    const int count = GetUserfieldCount();
    const std::array<std::string, 3> headers{UserFieldText(tag, 0, count), UserFieldText(tag, 1, count),
                                             UserFieldText(tag, 2, count)};
    const std::string field3 = UserFieldText(tag, 3, count);
    if (!options.filename_valid) return false;

    // The pattern's "%s" conversions take user field 3, user field 0 and the stamp, in that order.
    const std::array<std::string, 3> parts{UserFieldNamePart(field3), UserFieldNamePart(headers[0]), stamps.Next()};
    const std::optional<std::string> name = FormatFilename(FieldText(data.Filename), parts);
    if (!name || name->empty()) return false;
    const std::string path = std::string(FieldText(data.Filepath)) + "/" + *name;
    if (path.size() > kPathLimit) {
        ux_print_moni("Export Tag %d: Dateiname zu lang (%zu Zeichen)\n", static_cast<int>(tag), path.size());
        return false;
    }

    std::optional<DataLine> line;
    if (rows > 0 && table != nullptr) {
        // A non-positive archive interval falls back to 900 s, so rows are always spaced by a
        // positive number of seconds.
        const int inter = sys->inter > 0 ? sys->inter : kPeriodSeconds;
        const double row0 = TrimTime(inter, start);
        line = ComputeDataLine({table.get(), static_cast<size_t>(rows)}, rows, row0, inter);
    }
    // Without rows, the file still gets its header lines and column line.
    const bool written = WriteCsvFile(path, CsvContent(headers, line));
    if (options.debug) {
        ux_print_moni("Export Tag %d: %s Zeilen %d %s\n", static_cast<int>(tag), path.c_str(), static_cast<int>(rows),
                      written ? "geschrieben" : "nicht geschrieben");
    }
    return written;
}

int ExportPass(const VelmoSystem* sys, const Tags* tags, double last_archive, const BROLData& data,
               const PassOptions& options) {
    if (!options.filename_valid) {
        const std::string format(FieldText(data.Filename));
        ux_print_moni("FILENAME <%s> ungueltig: keine Dateien exportiert\n", format.c_str());
        return 0;
    }
    StampClock stamps;
    int written = 0;
    // Tags are numbered from 1. The clamp keeps the loop inside the table whatever n_tag holds.
    const int last_tag = std::clamp<int>(sys->n_tag, 0, QX_N_TAG);
    for (int32_t t = 1; t <= last_tag; ++t) {
        if (!IsExportTag(tags[t])) continue;
        if (ExportTag(sys, tags, t, last_archive, data, options, stamps)) ++written;
    }
    return written;
}

}  // namespace qx_export
