/*
 * Turns the INI file and the command line into plain values for the forwarding cycle. ReadKonfi
 * fills ArcSettings from the [APPLIKATION] section and one RemoteServer per other section,
 * splitting each "Login" value with ParseLoginValue. ParseCommandLine collects the INI path, the
 * debug flag, the archive factor and a one-off range, whose dates and times GetDate and
 * GetDateTimeOfDay read. Every numeric field goes through ReadNumber, so a malformed or
 * out-of-range field is refused rather than half read.
 */
#include "arc_config.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSectionNamesSize = 32000;
constexpr int kValueSize = QX_INI_LINE_SIZE;

// Copies text into a fixed char array and adds the terminator. It refuses text of N characters or
// more, so a 64-byte field takes at most 63, and on refusal the field is left untouched.
template <size_t N>
bool CopyField(std::string_view text, char (&field)[N]) {
    if (text.size() >= N) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

void ClearLogin(RemoteServer* server) {
    server->Host[0] = server->User[0] = server->Password[0] = '\0';
    server->Port = 0;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// A decimal number made of digits only, within [low, high]; false otherwise.
bool ReadNumber(std::string_view text, int low, int high, int* value) {
    // The nine-digit cap keeps atoi inside int range, since the largest text accepted, 999999999,
    // still fits. AllDigits refuses an empty text, a sign or a space.
    if (!AllDigits(text) || text.size() > 9) return false;
    const int v = std::atoi(std::string(text).c_str());
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

int MonthLength(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February has 29 days in any year divisible by 4. The month must already be 1 to 12, which
    // GetDate checks before calling.
    if (month == 2 && year % 4 == 0) return 29;
    return kDays[month - 1];
}

}  // namespace

const char* LoginValueText(LoginValue value) {
    switch (value) {
        case LoginValue::kOk: return "ok";
        case LoginValue::kEmpty: return "leer";
        case LoginValue::kMissingFields: return "Host, Port, User und Passwort durch Kommas getrennt erwartet";
        case LoginValue::kHostTooLong: return "Host laenger als 31 Zeichen";
        case LoginValue::kUserTooLong: return "User laenger als 63 Zeichen";
        case LoginValue::kPasswordTooLong: return "Passwort laenger als 63 Zeichen";
        case LoginValue::kBadPort: return "Port ist keine Zahl von 1 bis 65535";
    }
    return "?";
}

LoginValue ParseLoginValue(std::string_view value, RemoteServer* server) {
    ClearLogin(server);
    // A value of one character or less counts as empty, and the server is kept with blank login
    // fields and port 0.
    if (value.size() <= 1) return LoginValue::kEmpty;
    std::string_view fields[4];
    // Only the first three commas split, so "h,2500,u,p,w" gives host "h", port "2500", user "u"
    // and password "p,w".
    for (int i = 0; i < 3; ++i) {
        const size_t comma = value.find(',');
        if (comma == std::string_view::npos) return LoginValue::kMissingFields;
        fields[i] = value.substr(0, comma);
        value.remove_prefix(comma + 1);
    }
    fields[3] = value;  // the password may hold further commas
    // An empty port field, as in "h,,u,p", keeps kDefaultPort; otherwise the port must be digits
    // from 1 to 65535.
    int port = kDefaultPort;
    if (!fields[1].empty() && !ReadNumber(fields[1], 1, 65535, &port)) return LoginValue::kBadPort;
    // The fields go into a scratch record first. A too-long user or password therefore leaves the
    // server's login fields as ClearLogin emptied them, instead of partly filled.
    RemoteServer parsed;
    if (!CopyField(fields[0], parsed.Host)) return LoginValue::kHostTooLong;
    if (!CopyField(fields[2], parsed.User)) return LoginValue::kUserTooLong;
    if (!CopyField(fields[3], parsed.Password)) return LoginValue::kPasswordTooLong;
    std::memcpy(server->Host, parsed.Host, sizeof parsed.Host);
    std::memcpy(server->User, parsed.User, sizeof parsed.User);
    std::memcpy(server->Password, parsed.Password, sizeof parsed.Password);
    server->Port = port;
    return LoginValue::kOk;
}

// The settings are read before the file is checked, so a missing file still yields the defaults
// given to GetPrivateProfileInt and an empty server list.
void ReadKonfi(const std::string& ini_file, int inter, ArcConfig* config) {
    *config = ArcConfig{};
    const char* ini = ini_file.c_str();
    ArcSettings& s = config->settings;
    s.Wait = GetPrivateProfileInt(kApplicationSection, "Wait", kDefaultWait, ini);
    // Any other value at or below 0 would make the main loop spin.
    if (s.Wait == 0 || s.Wait < -1) s.Wait = kDefaultWait;
    // Delta defaults to three archive intervals, e.g. 2700 seconds for an interval of 900.
    s.Delta = GetPrivateProfileInt(kApplicationSection, "Delta", 3 * inter, ini);
    s.Status = GetPrivateProfileInt(kApplicationSection, "Status", 0, ini);
    s.Ist = GetPrivateProfileInt(kApplicationSection, "Ist", 0, ini);
    s.Zyklus = GetPrivateProfileInt(kApplicationSection, "Zyklus", 1, ini);
    s.AnzIntervall = GetPrivateProfileInt(kApplicationSection, "AnzIntervall", kDefaultBlock, ini);
    if (s.AnzIntervall <= 0) s.AnzIntervall = kDefaultBlock;

    struct stat st {};
    if (stat(ini, &st) != 0) {
        ux_print_moni("Keine Initialisierungsdatei vorhanden!\n");
        return;
    }
    config->file_exists = true;

    static char names[kSectionNamesSize];
    const int stored = GetPrivateProfileSectionNames(names, kSectionNamesSize, ini);
    bool any = false;
    static char value[kValueSize];
    // The names lie one after another, each ending in NUL. The walk stops at the count returned or
    // at an empty name, whichever comes first.
    for (int at = 0; at < stored && names[at] != '\0';) {
        const std::string_view name(names + at);
        at += int(name.size()) + 1;
        if (name == kApplicationSection) continue;
        any = true;
        RemoteServer server;
        // A section name too long for server.Name is skipped with a warning that shows its first
        // 63 characters.
        if (!CopyField(name, server.Name)) {
            writeMsg(&rMsq, PMS_WARNING, 0, "Server [%.*s...]: Sektionsname laenger als 63 Zeichen, ignoriert", 63,
                     name.data());
            continue;
        }
        GetPrivateProfileString(server.Name, "Login", "", value, kValueSize, ini);
        const LoginValue login = ParseLoginValue(value, &server);
        // An empty Login is accepted; any other refusal drops the whole section for this cycle.
        if (login != LoginValue::kOk && login != LoginValue::kEmpty) {
            ux_print_moni("Server %s: Login ungueltig: %s\n", server.Name, LoginValueText(login));
            writeMsg(&rMsq, PMS_WARNING, 0, "Server %s: Login ungueltig: %s", server.Name, LoginValueText(login));
            continue;
        }
        GetPrivateProfileString(server.Name, "UserfeldTAG", "", server.UserfeldTag, int(sizeof server.UserfeldTag),
                                ini);
        // LastDate is read as text and converted with atof, so a missing entry gives 0, which the
        // forwarding code takes as unset.
        GetPrivateProfileString(server.Name, "LastDate", "0.0", value, kValueSize, ini);
        server.LastDate = std::atof(value);
        server.TAGOffset = GetPrivateProfileInt(server.Name, "TAGOffset", -1, ini);
        config->servers.push_back(std::move(server));
    }
    if (!any) ux_print_moni("Keine Server-Systeme vorhanden!\n");
}

void GetDate(const char* text, time_velmo* tv) {
    if (text == nullptr) return;
    const std::string_view all(text);
    // The first of '.', '/' or '-' fixes the separator, and the other two count as ordinary
    // characters. So "24.3-5" sets the year 2024 but fails at the month "3-5".
    const size_t first = all.find_first_of("./-");
    if (first == std::string_view::npos) return;
    const char separator = all[first];
    std::string_view parts[3];
    std::string_view rest = all;
    for (int i = 0; i < 3; ++i) {
        const size_t at = rest.find(separator);
        parts[i] = rest.substr(0, at);
        if (at == std::string_view::npos) {
            rest = {};
            for (int j = i + 1; j < 3; ++j) parts[j] = {};
            break;
        }
        rest.remove_prefix(at + 1);
    }
    int year = 0;
    if (!ReadNumber(parts[0], 0, 9999, &year)) return;
    // Two-digit years are widened, 24 to 2024 and 31 to 1931; a year of 100 or more is taken as
    // written.
    if (year <= 30) year += 2000;
    else if (year <= 99) year += 1900;
    tv->year = year;
    int month = 0;
    if (!ReadNumber(parts[1], 1, 12, &month)) return;
    tv->month = month;
    int day = 0;
    // The day's limit depends on year and month, so "2024.2.30" sets year and month but leaves the
    // day as it was.
    if (!ReadNumber(parts[2], 1, MonthLength(year, month), &day)) return;
    tv->day = day;
}

void GetDateTimeOfDay(const char* text, time_velmo* tv) {
    if (text == nullptr) return;
    const std::string_view all(text);
    const size_t colon = all.find(':');
    int hour = 0;
    // With no colon the whole text is the hour, so "7" sets only the hour; the seconds are never
    // touched.
    if (!ReadNumber(all.substr(0, colon), 0, 23, &hour)) return;
    tv->hour = hour;
    if (colon == std::string_view::npos) return;
    int minute = 0;
    if (!ReadNumber(all.substr(colon + 1), 0, 59, &minute)) return;
    tv->min = minute;
}

ArcCommandLine ParseCommandLine(int argc, char** argv, const time_velmo& now) {
    ArcCommandLine cl;
    cl.ini_file = kDefaultIniFile;
    char mapped[1024];
    if (QX_FixedPath(kDefaultIniFile, mapped, sizeof mapped) > 0) cl.ini_file = mapped;
    // Start and end default to the current minute, so giving only -DF= and -TF= sends from that
    // moment up to now.
    cl.from = now;
    cl.from.sec = 0;
    cl.to = cl.from;
    auto option = [](const char* arg, const char* name) {
        return strncasecmp(arg, name, std::strlen(name)) == 0 ? arg + std::strlen(name) : nullptr;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        ux_print_moni("%3.3d :: <<%s>>\n", i, arg);
        // A non-option of two or more characters names the INI file, and the last one wins; a lone
        // character is ignored.
        if (arg[0] != '-') {
            if (std::strlen(arg) > 1) cl.ini_file = arg;
            continue;
        }
        const char* v = nullptr;
        if ((v = option(arg, "-DF=")) != nullptr) {
            GetDate(v, &cl.from);
            cl.one_off = true;
        } else if ((v = option(arg, "-TF=")) != nullptr) {
            GetDateTimeOfDay(v, &cl.from);
            cl.one_off = true;
        } else if ((v = option(arg, "-DT=")) != nullptr) {
            GetDate(v, &cl.to);
            cl.one_off = true;
        } else if ((v = option(arg, "-TT=")) != nullptr) {
            GetDateTimeOfDay(v, &cl.to);
            cl.one_off = true;
        } else if ((v = option(arg, "-ARCHIVFAKTOR=")) != nullptr) {
            cl.archiv_faktor = std::atol(v);
        } else if (strcasecmp(arg, "-D") == 0) {
            cl.debug = true;
        }
    }
    return cl;
}
