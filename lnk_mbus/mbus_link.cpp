// The M-Bus link program.
#include "mbus_link.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "mbus_konfi.hpp"
#include "mbus_poll.hpp"
#include "qx.h"
#include "ser_ux.hpp"

namespace {

constexpr char kModulInfo[] = "qx_lnk_MBus\nM-Bus Zaehler am seriellen Bus auslesen";

// Sleeps the pass pause in slices, so a stop is seen within a second.
void pause_seconds(int32_t seconds) {
    // With Cycle 5 this makes at most five one-second sleeps, and it ends early once ServiceActive
    // drops or a stop is requested.
    for (int32_t s = 0; s < seconds && ServiceActive != 0 && GetStopVelmo() == 0; ++s) Sleep(1000);
}

}  // namespace

MBusArguments MBusParseArguments(int argc, char** argv) {
    MBusArguments args;
    // Only "-D" (case ignored) is recognised among the dash arguments. Every other argument of two
    // or more characters replaces ini, so the last one wins; single characters are ignored.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            if (strcasecmp(arg, "-D") == 0) args.debug = 1;
        } else if (arg[0] != '\0' && arg[1] != '\0') {
            args.ini = arg;
        }
    }
    return args;
}

long MBusIniTime(const std::string& file) {
    struct stat st {};
    // st_mtime has one-second resolution, so two saves within the same second look like one.
    if (stat(file.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_mtime);
}

void MBusLoadConfig(const MBusArguments& args) {
    ReadKonfi(args.ini.c_str());
    // Debug output is on when either the command line or the INI file asks for it.
    Debug = std::max(args.debug, MBusKonfig.Debug);
    writeMsg(&rMsq, PMS_INFO, 0, "qx_lnk_MBus %s Initialisiert !!!", args.ini.c_str());
}

bool MBusRereadIfChanged(const MBusArguments& args, long* known) {
    const long now = MBusIniTime(args.ini);
    // A file that is briefly missing keeps the meters configured so far.
    if (now < 0 || now == *known) return false;
    ux_print_moni("Ge\xEF\xBF\xBDndert %s %ld\n", args.ini.c_str(), now);
    *known = now;
    MBusLoadConfig(args);
    return true;
}

int MBusLinkMain(int argc, char** argv) {
    Debug = 0;
    SetModulInfo(" NT  / 1.0", kModulInfo);

    char wdir[200] = {};
    const int attached = QXInit(argc, argv, static_cast<int>(sizeof wdir), wdir, &MSys, &MRoh, &MTag);
    // A zero or negative attach result is passed straight back, and nothing else is set up.
    if (attached <= 0) return attached;
    mmfRoh = MRoh;

    const MBusArguments args = MBusParseArguments(argc, argv);
    SetMoniFileNames(args.ini.c_str(), nullptr);
    MBusLoadConfig(args);
    ux_print_moni("WDIR: %s\n%s\n%s %d %d\n", wdir, "$Revision$", MBusKonfig.Com, MBusKonfig.Echo, MBusKonfig.Baud);
    for (int i = 0; i < MBusKonfig.AnzDev; ++i) {
        const MBUSDev& dev = MBusKonfig.Dev[i];
        ux_print_moni("%d:-->%d: PAdr = %d SecAdr= %8.8lX\n", i, dev.Roh, dev.PAdr,
                      static_cast<unsigned long>(dev.SecAdr));
    }
    // Taken after the first load, so the loop rereads only when the file's time later moves.
    long known = MBusIniTime(args.ini);

    MBusOpenLine(kMBusPort);
    while (ServiceActive != 0 && GetStopVelmo() == 0) {
        MBusRereadIfChanged(args, &known);
        MBusPollPass(kMBusPort);
        // With Cycle at zero or below, passes run back to back with no pause.
        if (MBusKonfig.Cycle > 0) pause_seconds(MBusKonfig.Cycle);
    }
    ComReset(kMBusPort);
    // The line is reset only after the loop ends; the program's result is that of writing the end
    // event.
    return VelmoWriteEvent(kMBusEventEnded, args.ini.c_str());
}
