// Settings of the CSV export link: its INI file, the command line, and the
// test of whether the INI file changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The settings, one set per program.  Every text field holds at most its
// size - 1 characters and starts empty.
struct BROLData {
    char Filename[250];  // printf-like pattern of the CSV file name
    char Filepath[250];  // export directory, without a trailing slash
    int FtpPort;         // read, not passed on
    char FtpPath[250];   // read, not passed on
    char FtpUser[40];
    char FtpPassword[40];
    char FtpScript[250];  // the upload script run for every CSV file
    char FtpUrl[250];
    int Debug;  // no key sets it
};

// Applies the entries of one section (each "KEY=value" followed by a zero
// byte, as GetPrivateProfileSection stores them) to the settings.  Keys are
// matched without regard to case as prefixes of the entries; a missing key
// leaves its field as it was.
void ReadKonfiCommon(std::string_view entries, BROLData* data);

// Reads every section whose name begins with "Common" (any case) of the INI
// file.  0, or the stat error (-1) when the file does not exist.
int ReadKonfi(const char* path, BROLData* data);

namespace qx_export {

// A text field of the settings, never read past its end.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return {field, n};
}

inline constexpr char kDefaultIniFile[] = "./qx_BROL_ENERGIE.ini";

struct CommandLine {
    std::string ini_file = kDefaultIniFile;
    bool debug = false;
};

// The last argument that does not begin with '-' and is longer than one
// character names the INI file; "-D" (any case) switches debugging output on.
CommandLine ParseCommandLine(int argc, char** argv);

// What identifies one version of a file: a rewrite within the same second
// changes the nanoseconds, the change time, the size or (after a rename) the
// inode.  All zero for a file that does not exist.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    int64_t ctime_sec = 0;
    long ctime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const char* path);

}  // namespace qx_export
