// One export pass: a CSV file for every export tag from the archive, then
// the upload command.
#pragma once

#include <cstdint>
#include <string>

#include "brol_config.hpp"
#include "qx.h"

namespace qx_export {

// Tags marked for export: function 60 with Hint[9] 4.
bool IsExportTag(const Tags& tag);

// Hands out export time stamps; two files of one pass never get the same
// stamp, so a tag never replaces the file another tag wrote a moment before.
class StampClock {
public:
    std::string Next();

private:
    std::string last_;
};

struct PassOptions {
    bool filename_valid = true;  // FilenameFormatValid(Filename)
    bool debug = false;
};

// Writes the file of one tag for the period ending at last_archive (UTC).
// True when the file was written.
bool ExportTag(const VelmoSystem* sys, const Tags* tags, int32_t tag, double last_archive, const BROLData& data,
               const PassOptions& options, StampClock& stamps);

// Exports every export tag; the number of files written.
int ExportPass(const VelmoSystem* sys, const Tags* tags, double last_archive, const BROLData& data,
               const PassOptions& options);

}  // namespace qx_export
