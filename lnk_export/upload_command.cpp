/*
 * Builds the find command line that hands each CSV file of the export directory to the upload
 * script. ShellQuote turns every configured value into a single shell word, so spaces, quotes or
 * shell characters in it cannot split or extend the command.
 */
#include "upload_command.hpp"

#include "brol_config.hpp"

namespace qx_export {

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        // "it's" becomes 'it'\''s': the quote is closed, an escaped quote follows, and the quote
        // reopens.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string UploadCommand(const BROLData& data) {
    const std::string_view directory = FieldText(data.Filepath);
    // Only find's starting point gets "./"; the script still receives the directory as configured.
    const std::string search = directory.starts_with('-') ? "./" + std::string(directory) : std::string(directory);
    std::string command = "find ";
    command += ShellQuote(search);
    command += " -name '*.csv' -exec ";
    command += ShellQuote(FieldText(data.FtpScript));
    command += ' ';
    command += ShellQuote(FieldText(data.FtpPassword));
    command += ' ';
    command += ShellQuote(FieldText(data.FtpUser));
    command += " '/' {} ";
    command += ShellQuote(directory);
    command += ' ';
    command += ShellQuote(FieldText(data.FtpUrl));
    command += " \\; &";
    return command;
}

}  // namespace qx_export
