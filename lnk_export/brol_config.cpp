/*
 * Turns the export link's INI file and command line into its settings, and stamps a file's
 * identity so changes can be detected. ReadKonfi walks the zero-separated list of section names.
 * For each section whose name starts with "Common", it fetches the entries and passes them to
 * ReadKonfiCommon, which splits them at zero bytes. ApplyEntry then matches each entry against the
 * text keys and FTPPORT. Values are cut to fit their fixed fields, and later sections and entries
 * overwrite earlier ones.
 */
#include "brol_config.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qx.h"

namespace {

// Copies at most size - 1 characters and clears the rest of the field.
void CopyField(std::span<char> field, std::string_view value) {
    std::fill(field.begin(), field.end(), '\0');
    // With a 40-byte field, a 50-character password keeps its first 39 characters and byte 39
    // stays zero.
    const size_t n = std::min(value.size(), field.size() - 1);
    std::copy_n(value.begin(), n, field.begin());
}

bool HasPrefix(std::string_view entry, std::string_view key) {
    return entry.size() >= key.size() && strncasecmp(entry.data(), key.data(), key.size()) == 0;
}

// atol's reading without its undefined behaviour on overflow.
int ReadPort(std::string_view value) {
    // strtol needs a terminated string, which a string_view does not promise; the copy supplies
    // one. Text without a leading number reads as 0.
    const std::string text(value);
    const long number = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(number, INT_MIN, INT_MAX));
}

void ApplyEntry(std::string_view entry, BROLData* data) {
    struct TextKey {
        std::string_view key;
        std::span<char> field;
    };
    const TextKey text_keys[] = {
        {"FILENAME=", data->Filename}, {"FILEPATH=", data->Filepath},       {"FTPPATH=", data->FtpPath},
        {"FTPUSER=", data->FtpUser},   {"FTPPASSWORD=", data->FtpPassword}, {"FTPSCRIPT=", data->FtpScript},
        {"FTPURL=", data->FtpUrl},
    };
    // The first matching key ends the search, so one entry sets at most one field.
    for (const TextKey& k : text_keys) {
        if (HasPrefix(entry, k.key)) {
            CopyField(k.field, entry.substr(k.key.size()));
            return;
        }
    }
    constexpr std::string_view kPort = "FTPPORT=";
    if (HasPrefix(entry, kPort)) data->FtpPort = ReadPort(entry.substr(kPort.size()));
}

}  // namespace

void ReadKonfiCommon(std::string_view entries, BROLData* data) {
    while (!entries.empty()) {
        // The last entry may lack its zero byte; npos then takes the rest and the loop stops after
        // it. Empty entries, such as two zeros in a row, are skipped.
        const size_t end = entries.find('\0');
        const std::string_view entry = entries.substr(0, end);
        if (!entry.empty()) ApplyEntry(entry, data);
        if (end == std::string_view::npos) break;
        entries.remove_prefix(end + 1);
    }
}

int ReadKonfi(const char* path, BROLData* data) {
    struct stat st {};
    // Returning here leaves every field unchanged when the file is missing.
    if (const int failed = stat(path, &st); failed != 0) return failed;

    std::vector<char> names(QX_INI_SECTION_SIZE);
    const int stored = GetPrivateProfileSectionNames(names.data(), static_cast<int>(names.size()), path);
    std::vector<char> section(QX_INI_SECTION_SIZE);
    // A negative count from the reader becomes an empty list, so no section is read.
    std::string_view list(names.data(), static_cast<size_t>(std::max(stored, 0)));
    while (!list.empty()) {
        const size_t end = list.find('\0');
        const std::string name(list.substr(0, end));
        if (HasPrefix(name, "Common")) {
            const int length =
                GetPrivateProfileSection(name.c_str(), section.data(), static_cast<int>(section.size()), path);
            ReadKonfiCommon({section.data(), static_cast<size_t>(std::max(length, 0))}, data);
        }
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return 0;
}

namespace qx_export {

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            if (strcasecmp(arg, "-D") == 0) line.debug = true;
        } else if (std::strlen(arg) > 1) {
            line.ini_file = arg;
        }
    }
    return line;
}

FileStamp StampOf(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return {};
    return FileStamp{st.st_dev,          st.st_ino,
                     st.st_size,         static_cast<int64_t>(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_ctim.tv_sec),
                     st.st_ctim.tv_nsec};
}

}  // namespace qx_export
