// The archive client's configuration: its INI file, read afresh in every
// cycle, and its command line with the one-off range.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arc_records.hpp"
#include "qx.h"

inline constexpr char kDefaultIniFile[] = "/home/kwz/qx_arc_clt.ini";
inline constexpr char kApplicationSection[] = "APPLIKATION";
inline constexpr int kDefaultPort = 2500;
inline constexpr int kDefaultWait = 30;
inline constexpr int kDefaultBlock = 10;

// [APPLIKATION]
struct ArcSettings {
    int Wait = kDefaultWait;  // -1: one cycle, then end
    int Delta = 0;            // seconds looked back from the newest slot
    int Status = 0;
    int Ist = 0;
    int Zyklus = 1;
    int AnzIntervall = kDefaultBlock;
};

struct ArcConfig {
    bool file_exists = false;
    ArcSettings settings;
    std::vector<RemoteServer> servers;
};

// Why a "Login" value was refused; kOk and kEmpty are taken.
enum class LoginValue {
    kOk,
    kEmpty,          // one character or less: host, port, user, password stay empty
    kMissingFields,  // fewer than three commas
    kHostTooLong,
    kUserTooLong,
    kPasswordTooLong,
    kBadPort,
};
const char* LoginValueText(LoginValue value);

// Splits "host,port,user,password" into the server record.  A refused value
// leaves the record's login fields empty; no field is ever overrun.
LoginValue ParseLoginValue(std::string_view value, RemoteServer* server);

// Reads the INI file (interval inter gives the default "Delta").  Servers
// whose section name or "Login" value is unusable are left out, each with a
// log message naming the section.
void ReadKonfi(const std::string& ini_file, int inter, ArcConfig* config);

// ---- Command line ----------------------------------------------------------------

struct ArcCommandLine {
    std::string ini_file;  // the default INI file unless one is named
    bool debug = false;
    bool one_off = false;
    time_velmo from{};
    time_velmo to{};
    long archiv_faktor = 0;
};

// Reads "y.m.d" (or with '/' or '-') into tv, field by field as long as each
// is valid; a year of 30 or less is 20yy, 31 to 99 is 19yy.
void GetDate(const char* text, time_velmo* tv);
// Reads "HH:MM" into tv, field by field as long as each is valid.
void GetDateTimeOfDay(const char* text, time_velmo* tv);

// Takes the INI file and the options from argv[1..] (printing each argument);
// start and end default to now (seconds 0).
ArcCommandLine ParseCommandLine(int argc, char** argv, const time_velmo& now);
