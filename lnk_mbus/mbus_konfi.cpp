// Reading the M-Bus link's INI file.
#include "mbus_konfi.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qx.h"

// ReadKonfi resets this to all zeros before it reads anything, so meters from an earlier read
// never outlive a reread.
MBUSData MBusKonfig;

namespace {

// The value of an entry when it starts with the key (case ignored), else null.
const char* value_of(const char* entry, const char* key) {
    // The key includes its '=', so "Roh=12" yields "12" while "RohX=12" does not match; "roh=12"
    // matches too.
    const std::size_t n = std::strlen(key);
    return strncasecmp(entry, key, n) == 0 ? entry + n : nullptr;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* target, std::size_t size, const char* text) {
    std::size_t n = std::strlen(text);
    // Cuts to the target's capacity: 15 characters into Typ (size 11) keeps the first 10.
    if (n >= size) n = size - 1;
    std::memcpy(target, text, n);
    target[n] = '\0';
}

// Calls visit for every entry (zero-terminated, list ended by an empty one).
template <class Visit>
void for_each_entry(const std::vector<char>& list, int used, Visit&& visit) {
    // Stops at the used byte count or at the empty entry that ends the list. For "A=1\0B=2\0\0"
    // with used 8, it visits "A=1" at 0 and "B=2" at 4, then stops at 8.
    int at = 0;
    while (at < used && list[static_cast<std::size_t>(at)] != '\0') {
        const char* entry = &list[static_cast<std::size_t>(at)];
        visit(entry);
        at += static_cast<int>(std::strlen(entry)) + 1;
    }
}

void read_common(const char* entry, MBUSData& k) {
    const char* v = nullptr;
    // The first matching key wins and unknown keys are ignored; atoi turns a non-numeric value
    // into 0.
    if ((v = value_of(entry, "COM=")) != nullptr) copy_text(k.Com, sizeof k.Com, v);
    else if ((v = value_of(entry, "ECHO=")) != nullptr) k.Echo = std::atoi(v);
    else if ((v = value_of(entry, "BAUD=")) != nullptr) k.Baud = std::atoi(v);
    else if ((v = value_of(entry, "Debug=")) != nullptr) k.Debug = std::atoi(v);
    else if ((v = value_of(entry, "Cycle=")) != nullptr) k.Cycle = std::atoi(v);
    else if ((v = value_of(entry, "TimeOut=")) != nullptr) k.TimeOut = std::atoi(v);
}

void read_meter(const char* entry, MBUSDev& d) {
    const char* v = nullptr;
    if ((v = value_of(entry, "TYP=")) != nullptr) {
        copy_text(d.Typ, sizeof d.Typ, v);
    } else if ((v = value_of(entry, "Roh=")) != nullptr) {
        d.Roh = std::atoi(v);
    } else if ((v = value_of(entry, "PAdr=")) != nullptr) {
        // The cast keeps the low byte: 300 becomes 44.
        d.PAdr = static_cast<unsigned char>(std::atoi(v));
    } else if ((v = value_of(entry, "SecAdr=")) != nullptr) {
        // The eight digits are the BCD bytes of the identification number.
        char digits[9] = {};
        copy_text(digits, sizeof digits, v);
        // Only the first eight characters are parsed, in base 16, so "12345678" gives 0x12345678
        // and each nibble holds one decimal digit.
        d.SecAdr = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    } else if ((v = value_of(entry, "ValIdx=")) != nullptr) {
        d.ValIdx = static_cast<int32_t>(std::atol(v));
    } else if ((v = value_of(entry, "Faktor=")) != nullptr) {
        // When there is no Faktor entry, the 1.0 set before the entries are read is kept.
        d.Faktor = std::atof(v);
    }
}

}  // namespace

int ReadKonfi(const char* file) {
    // The reset comes before the stat check, so a missing file leaves a cleared configuration
    // rather than the old one.
    MBusKonfig = MBUSData{};
    struct stat st {};
    if (file == nullptr || stat(file, &st) != 0) return -1;

    std::vector<char> names(QX_INI_SECTION_SIZE);
    std::vector<char> section(QX_INI_SECTION_SIZE);
    const int named = GetPrivateProfileSectionNames(names.data(), static_cast<int>(names.size()), file);
    for_each_entry(names, named, [&](const char* name) {
        // Prefix tests: "COMMON" and "Common2" both count as common sections, and any section
        // beginning "MBUS=" is a meter.
        const bool common = strncasecmp(name, "Common", 6) == 0;
        const bool meter = strncasecmp(name, "MBUS=", 5) == 0;
        if (!common && !meter) return;
        // Meter sections beyond the tenth are skipped, so Dev is never indexed past its end.
        if (meter && MBusKonfig.AnzDev >= kMBusMaxDevices) return;
        // Clearing first means whatever was read for the previous section can never run on past
        // the new section's end.
        std::fill(section.begin(), section.end(), '\0');
        const int used = GetPrivateProfileSection(name, section.data(), static_cast<int>(section.size()), file);
        if (common) {
            for_each_entry(section, used, [&](const char* entry) { read_common(entry, MBusKonfig); });
            return;
        }
        // AnzDev is counted before the entries are read, so a meter section with no known keys
        // still occupies a slot, with zero fields and Faktor 1.
        MBUSDev& dev = MBusKonfig.Dev[MBusKonfig.AnzDev++];
        dev.Faktor = 1.0;
        for_each_entry(section, used, [&](const char* entry) { read_meter(entry, dev); });
    });
    // Returns 0 once the file exists, even if it holds no matching sections.
    return 0;
}
