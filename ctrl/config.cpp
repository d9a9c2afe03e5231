// The supervisor's INI file: the "Common" settings and one "Prog=" section
// per supervised program.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ctrl.hpp"

namespace qx_ctrl {

namespace {

// Copies at most max characters of value into a field of max + 1 bytes.
template <std::size_t N>
void CopyField(char (&field)[N], const char* value, std::size_t max) {
    // The length is bounded by both max and the field size, e.g. max 40 with a 33-byte field
    // copies at most 32, and a terminator is always written.
    const std::size_t n = strnlen(value, std::min(max, N - 1));
    std::memcpy(field, value, n);
    field[n] = '\0';
}

// True when the entry's key matches without regard to case; value is then
// the rest of the entry.
bool Key(const char* entry, std::string_view key, const char*& value) {
    // Prefix match of key.size() characters, so key need not be terminated; since each key ends in
    // '=', a longer key such as "LogFileNameX=" does not match.
    if (strncasecmp(entry, key.data(), key.size()) != 0) return false;
    value = entry + key.size();
    return true;
}

// Negative values of unsigned settings would become pauses of decades.
uint32_t NonNegative(const char* value) { return static_cast<uint32_t>(std::max(atoi(value), 0)); }

// Section entries are strings separated by NUL and ended by an empty string; the walk also stops
// at the end of the buffer. A later duplicate key overwrites an earlier one.
void ReadCommon(CtrlState& state, const char* section, const char* iniPath, char* sect) {
    std::printf("<<%s>>\n", section);
    const int ret = GetPrivateProfileSection(section, sect, kIniBufferSize, iniPath);
    std::printf("IniFile %s, ret %d\n", iniPath, ret);
    for (const char* entry = sect; entry < sect + kIniBufferSize && *entry != '\0'; entry += std::strlen(entry) + 1) {
        std::printf("\t[[%s]]\n", entry);
        const char* v = nullptr;
        if (Key(entry, "LogFileName=", v)) {
            CopyField(state.szLogFileName, v, kLogNameSize - 1);
        } else if (Key(entry, "MaxLogFileSize=", v)) {
            // Taken as given, with no lower bound.
            state.nMaxLogFileSize = atoi(v);
        } else if (Key(entry, "WatchDogTime=", v)) {
            // Seconds to milliseconds, at least one second, without overflow.
            const long seconds = std::clamp<long>(atoi(v), 1, INT_MAX / 1000);
            // E.g. WatchDogTime=30 gives 30000 ms; 0 or a negative value gives 1000 ms.
            state.WatchDogMs = static_cast<int>(seconds * 1000);
        } else if (Key(entry, "CycleTime=", v)) {
            // At least 1, because RunTurn divides by CycleTime.
            state.CycleTime = std::max(atoi(v), 1);
        }
    }
}

// Keys that are not listed are ignored; fields not named in the section keep the values set when
// ProgEntry was constructed.
void ReadProg(ProgEntry& e, const char* section, const char* iniPath, char* sect) {
    GetPrivateProfileSection(section, sect, kIniBufferSize, iniPath);
    for (const char* entry = sect; entry < sect + kIniBufferSize && *entry != '\0'; entry += std::strlen(entry) + 1) {
        std::printf("\t[[%s]]\n", entry);
        const char* v = nullptr;
        if (Key(entry, "Nr=", v)) e.Nr = atoi(v);
        else if (Key(entry, "Aktiv=", v)) e.Aktiv = atoi(v);
        else if (Key(entry, "ShortName=", v)) CopyField(e.ShortName, v, kShortNameMax);
        else if (Key(entry, "ExeName=", v)) CopyField(e.ExeName, v, kExeNameMax);
        else if (Key(entry, "ExeArgv=", v)) CopyField(e.ExeArgv, v, kExeArgvTaken);
        else if (Key(entry, "Sleep=", v)) e.Sleep = NonNegative(v);
        else if (Key(entry, "AnzErrRestart=", v)) e.AnzErrRestart = atoi(v);
        else if (Key(entry, "AnzErrReboot=", v)) e.AnzErrReboot = atoi(v);
        else if (Key(entry, "ChkAlive=", v)) e.ChkAlive = static_cast<uint32_t>(atoi(v));
        else if (Key(entry, "AliveTime=", v)) e.AliveTime = atoi(v);
    }
}

}  // namespace

// Path is argv0 with ".ini" appended, argv0 cut to kLogNameSize - 1 characters; a null argv0 gives
// just ".ini".
std::array<char, kLogNameSize + 4> IniPathFor(const char* argv0) {
    std::array<char, kLogNameSize + 4> path{};
    std::snprintf(path.data(), path.size(), "%.*s.ini", static_cast<int>(kLogNameSize - 1),
                  argv0 != nullptr ? argv0 : "");
    return path;
}

// Returns the number of Prog sections stored. Slots follow the order of sections in the file, not
// their program numbers. "Common" is matched on its first six characters only.
int ReadKonfi(CtrlState& state, const char* iniPath, ProgTable& table) {
    char SectNames[kIniBufferSize];
    char Sect[kIniBufferSize];
    int AnzData = 0;
    GetPrivateProfileSectionNames(SectNames, kIniBufferSize, iniPath);
    for (const char* name = SectNames; name < SectNames + kIniBufferSize && *name != '\0';
         name += std::strlen(name) + 1) {
        if (strncasecmp(name, "Common", 6) == 0) {
            ReadCommon(state, name, iniPath, Sect);
            continue;
        }
        if (strncasecmp(name, "Prog=", 5) != 0) continue;
        // Text after "Prog=" that is not a number gives program number 0.
        const int progNr = atoi(name + 5);
        std::printf("<<%s>> %d \n", name, progNr);
        // Sections past kProgSlots are printed but not stored.
        if (AnzData >= kProgSlots) continue;  // sections beyond the twentieth
        const int slot = AnzData++;
        std::printf("<AA> ret  %d, AnzData %d \n", slot, AnzData);
        // The slot gets a fresh entry; any earlier entry in it is released.
        table[static_cast<std::size_t>(slot)] = std::make_unique<ProgEntry>();
        std::printf("Struktur vorhanden\n");
        ProgEntry& e = *table[static_cast<std::size_t>(slot)];
        e.ProgNr = progNr;
        ReadProg(e, name, iniPath, Sect);
        // An invalid number is only logged, and the entry stays in the table.
        if (e.Nr < 0) LogMsgf(state, PMS_INFO, "Progr[%d] mit Nummer ungueltig: nNr = %d\n", progNr, e.Nr);
    }
    std::fflush(stdout);
    return AnzData;
}

}  // namespace qx_ctrl
