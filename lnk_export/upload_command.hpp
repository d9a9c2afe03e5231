// The shell command that offers every CSV file of the export directory to
// the upload script, in the background.
#pragma once

#include <string>
#include <string_view>

struct BROLData;

namespace qx_export {

// The text as one shell word: in single quotes, each quote written as '\''.
std::string ShellQuote(std::string_view text);

// find <dir> -name '*.csv' -exec <script> <password> <user> '/' {} <dir> <url> \; &
// Every value is one quoted word whatever it holds.  A directory beginning
// with '-' is searched as "./-..." so that find does not take it for an
// expression.
std::string UploadCommand(const BROLData& data);

}  // namespace qx_export
