// qx_arc_clt, the archive client: forwards archive values, their status
// words and current values to remote servers, once per cycle, until Stop.
#include <cstdlib>
#include <ctime>

#include "arc_config.hpp"
#include "arc_forward.hpp"
#include "arc_net.hpp"
#include "qx.h"

namespace {

// A Stop is seen within a second, as in the M-Bus link's pause.
constexpr int kSleepSliceMs = 1000;

// The current local time as calendar fields, taken from the UTC clock.
time_velmo LocalNow() {
    time_velmo now{};
    JulToTime(QXUTCToTime(NowUTC()), &now);
    return now;
}

// Sleeps the "Wait" seconds in slices, so that a Stop ends the wait early.
void WaitNextCycle(int seconds) {
    // The seconds are multiplied in long, so 30 gives 30000 ms slept in thirty slices. A wait of 0
    // or less sleeps not at all, and the Stop flags are checked before each slice.
    for (long left = long(seconds) * 1000; left > 0 && ServiceActive != 0 && GetStopVelmo() == 0; left -= kSleepSliceMs)
        Sleep(int(left < kSleepSliceMs ? left : kSleepSliceMs));
}

}  // namespace

// Returns a string literal, so the caller needs no buffer and frees nothing.
extern "C" const char* KWZServiceHelp(void) {
    return "qx_arc_clt - forwards archive values, archive status words and current values of the tag\n"
           "database to remote archive servers over TCP, once per cycle, until Stop is set.\n"
           "\n"
           "Usage: qx_arc_clt [INI-FILE] [-D] [-DF=Y.M.D] [-TF=HH:MM] [-DT=Y.M.D] [-TT=HH:MM]\n"
           "                  [-ARCHIVFAKTOR=N]\n"
           "  INI-FILE          the configuration (default /home/kwz/qx_arc_clt.ini)\n"
           "  -D                debugging output\n"
           "  -DF= -TF=         date and time of the start of a one-off transfer\n"
           "  -DT= -TT=         date and time of its end (any of the four: send the range once, end)\n"
           "                    dates year.month.day (or with '/' or '-'), times HH:MM, local time\n"
           "  -ARCHIVFAKTOR=N   lag N archive intervals behind the newest archive slot\n"
           "\n"
           "INI file, read every cycle: [APPLIKATION] Wait (seconds between cycles, -1 = one cycle),\n"
           "Delta, Status, Ist, Zyklus, AnzIntervall; one section per server with\n"
           "Login=host,port,user,password, UserfeldTAG, TAGOffset and LastDate (written by the client).\n"
           "\n"
           "Needs a running qx_datasrv.  Environment: QX_ROOT (sandbox root of the fixed paths).\n"
           "Monitor lines on standard output; log messages on the log queue (common log of qx_ctrl).\n";
}

int KWZServiceMain(int argc, char** argv, char** /*envp*/) {
    SetModulInfo("qx_arc_clt V1.0", "Archiv-Client\nArchivwerte, Status und Istwerte an Fernserver");
    VelmoSystem* sys = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
    // A result below 1 from QXInit ends the service with that same code, before anything is
    // printed.
    const int attached = QXInit(argc, argv, 0, nullptr, &sys, &roh, &tags);
    if (attached < 1) return attached;

    ux_print_moni("---- PARAMETERS -----\n");
    ux_print_moni(" <<%s>>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "");
    // argv[0] is printed above, and ParseCommandLine prints argv[1] onward.
    const ArcCommandLine cl = ParseCommandLine(argc, argv, LocalNow());
    ArcState state;
    state.ini_file = cl.ini_file;
    state.debug = cl.debug;
    state.lArchivFaktor = cl.archiv_faktor;
    state.one_off = cl.one_off;
    if (cl.one_off) {
        const time_velmo& f = cl.from;
        const time_velmo& t = cl.to;
        ux_print_moni(
            "DatumVon %4.4d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d   DatumBis %4.4d.%2.2d.%2.2d "
            "%2.2d:%2.2d:%2.2d \n",
            f.year, f.month, f.day, f.hour, f.min, f.sec, t.year, t.month, t.day, t.hour, t.min, t.sec);
        // The one-off range becomes Jul values in local time. A start after the end stops the
        // program with -1 before any cycle.
        state.from = TimeToJul(f);
        state.to = TimeToJul(t);
        if (state.from > state.to) {
            ux_print_moni("Falsche Zeitangaben!!\nProgramm wird beendet!!");
            return -1;
        }
    }
    ux_print_moni("---------------\n");
    SetMoniFileNames(state.ini_file.c_str(), state.ini_file.c_str());

    // Each pass runs one cycle. A result below 0 logs the error bits, one above 0 logs the success
    // bits, and 0 logs nothing.
    while (ServiceActive != 0 && GetStopVelmo() == 0) {
        const int rc = DoArchiv(&state, sys, tags);
        if (rc < 0) writeMsg(&rMsq, PMS_ERROR, 1, "ARCHIV-CLIENT-ERROR: %04X", -rc);
        else if (rc > 0) writeMsg(&rMsq, PMS_OK, 0, "ARCHIV-CLIENT-OK   : %04X", rc);
        // One-off mode and Wait -1 run exactly one cycle; state.wait comes from the INI file read
        // in that cycle.
        if (state.one_off || state.wait == -1) {
            state.CloseAll();
            break;
        }
        WaitNextCycle(state.wait);
    }
    state.CloseAll();
    return 0;
}
