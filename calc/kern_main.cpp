// qx_calc, the computing core: attaches to the tag database and runs the
// cycle, the minute trend, the detail and the archive interval on the UTC
// epoch grid until a stop is requested.
#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "formula_engine.hpp"
#include "kern.hpp"
#include "qx.h"
#include "schedule.hpp"
#include "tag_functions.hpp"

namespace {

// Event code written to the event file when the core ends, after the loop has stopped.
constexpr uint32_t kEventCoreEnded = 0xA1000004u;
// Pause at the start of every scheduler pass; the clock is read after it, so the due steps are
// decided from the second at which the pause ends.
constexpr int kPassMilliseconds = 200;

// Echoes the command line to the monitor; a /SAVECONFIG= argument is matched by prefix without
// regard to case and its number is parsed but then discarded.
void PrintParameters(int argc, char** argv) {
    ux_print_moni("---- PARAMETERS -----\n");
    // argv[0] may be missing or null, and an empty text is printed then.
    ux_print_moni(" <<%s>>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        ux_print_moni("%3.3d :: <<%s>>\n", i, arg);
        static constexpr char kSaveConfig[] = "/SAVECONFIG=";
        if (strncasecmp(arg, kSaveConfig, sizeof kSaveConfig - 1) == 0) {
            // Accepted for the command lines that carry it; the number changes nothing.
            [[maybe_unused]] const long ignored = std::strtol(arg + sizeof kSaveConfig - 1, nullptr, 10);
        }
    }
    ux_print_moni("---------------\n");
}

// Each count is cast to long so that it matches %ld whatever its declared width in VelmoSystem.
void PrintStartup(const VelmoSystem* sys) {
    ux_print_moni("<%s>\n", sys->bezeichnung);
    ux_print_moni("Archiv <%s>\n", sys->dir_archiv);
    ux_print_moni("Tag %ld\n", static_cast<long>(sys->n_tag));
    ux_print_moni("Roh %ld\n", static_cast<long>(sys->n_roh));
    ux_print_moni("Takt %ld\n", static_cast<long>(sys->takt));
    ux_print_moni("Inter %ld\n", static_cast<long>(sys->inter));
    ux_print_moni("Refresh %ld\n", static_cast<long>(sys->refresh));
    const char* name = GetVelmoName();
    ux_print_moni("Name %s\n", name != nullptr ? name : "");
    ux_print_moni("###%d###\n", 864);
    ux_print_moni("GetUserfieldCount() == %d\n", GetUserfieldCount());
}

// Counters begin anew after a start; the interval sums start empty.
void PrepareTags(VelmoSystem* sys, Tags* tags) {
    // Walks indices 0 through TagLimit inclusive, so the tag table must hold TagLimit + 1 entries.
    const int n_tag = calc::TagLimit(sys);
    for (int i = 0; i <= n_tag; ++i) {
        Tags& t = tags[i];
        // A NaN sum with a count of zero means no sample yet; FormIntervalMeans then falls back to
        // Ist for the first interval.
        t.Summe = GetNan();
        t.Anz = 0.0;
        // Counter tags restart in state 0 and carry ST_START, so their first reading after a start
        // is not treated as continuing the previous run.
        if (t.Fkt == calc::kFktCounter) {
            t.Hint[calc::kHintCounterState] = 0;
            t.Status |= ST_START;
        }
    }
}

// Switches the whole process to SCHED_FIFO at priority 60; the result of the call is not checked,
// so the message is printed either way.
void EnterRealTime() {
    sched_param param{};
    param.sched_priority = 60;
    // Without the privilege the core simply runs at normal priority.
    sched_setscheduler(getpid(), SCHED_FIFO, &param);
    ux_print_moni("SCHED_SETSCHEDULER(SCHED_FIFO / 60) AKTIV !!!!");
}

}  // namespace

// Startup order: attach to the database, initialise formulas, set the monitor file names, reset
// the tags, clear the trend, size the alarm list, go real-time, then run passes until a stop.
int KWZServiceMain(int argc, char** argv, char** /*envp*/) {
    SetModulInfo("qx_calc V1.0", "Rechenkern\nTakt, Minutentrend, Detail- und Archivintervall\nFormeln");
    // Makes the C library's local-time conversions follow TZ before any time is read.
    tzset();

    VelmoSystem* sys = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
    const int attached = QXInit(argc, argv, 0, nullptr, &sys, &roh, &tags);
    // A result below 1 means the attach failed; it is returned as the exit status and none of the
    // tables are touched.
    if (attached < 1) return attached;

    // Reads tag index 1, so the attached table must hold at least two tags.
    ux_print_moni("Kern TAG 1: %f\n", tags[1].Ist);
    ux_print_moni("vor InitVelmoFormel()");
    InitVelmoFormel(sys, tags);
    ux_print_moni("nach InitVelmoFormel()");
    PrintStartup(sys);

    const char* name = GetVelmoName();
    const std::string base = name != nullptr ? name : "";
    const std::string reconf = base + ".reconf";
    const std::string ini = base + ".ini";
    SetMoniFileNames(reconf.c_str(), ini.c_str());

    PrepareTags(sys, tags);
    PrintParameters(argc, argv);
    // The minute trend is cleared once before the first pass.
    DelVelmoTrend(sys);

    std::vector<int32_t> alarms;
    try {
        // The alarm list gets TagLimit entries, matching the room VelmoTakt expects; if the
        // allocation fails, the process exits with -5 before any pass runs.
        alarms.assign(static_cast<size_t>(calc::TagLimit(sys)), 0);
    } catch (const std::bad_alloc&) {
        ux_print_moni(" BitAlarmTags Struktur kann nicht allociert werden !!!\n");
        std::exit(-5);
    }
    int32_t alarm_count = 0;

    EnterRealTime();

    calc::ScheduleState state;
    // The stop is tested once per pass, so a requested stop takes effect only after the current
    // pass's steps have finished.
    while (ServiceActive != 0 && GetStopVelmo() == 0) {
        Sleep(kPassMilliseconds);
        time_t t = 0;
        // NowUTCT gives the time in days and stores the epoch second in t; the days value is
        // published as the core's time.
        const double now = NowUTCT(&t);
        sys->zeit_kern = now;
        // The periods are reread on every pass, so a change to takt, inter or stoer_takt in the
        // database applies from the next pass.
        const calc::StepPeriods periods{sys->takt, sys->inter, sys->stoer_takt};
        // state lives across passes, so the decision can compare this second with the seconds at
        // which steps last ran.
        const calc::DueSteps due = calc::DecideDueSteps(static_cast<int64_t>(t), periods, state);
        calc::RunDueSteps(due, static_cast<int64_t>(t), now, sys, tags, roh, &alarm_count, alarms.data());
    }

    // Taking the cycle lock once before the end message waits until any other current holder has
    // released it.
    const int32_t lock = GetAndWaitTaktMutex();
    ux_print_moni("Ende SaveConfi \n");
    ReleaseTaktMutex(lock);
    VelmoWriteEvent(kEventCoreEnded, "VelmoKern");
    return 0;
}

// Help text with C linkage for the service framework; it is returned as a static string.
extern "C" const char* KWZServiceHelp(void) {
    return "usage: qx_calc [/SAVECONFIG=N]\n"
           "\n"
           "The computing core.  Attaches to the tag database of the running data server\n"
           "qx_datasrv and, on the UTC second grid, runs the cycle over all tags (every\n"
           "'Takt' seconds), the minute trend, the detail step ('StoerTakt') and the archive\n"
           "interval ('Inter'), whose means it hands to the data server's archive-write\n"
           "queue.  Runs until Stop is set in the database (qx_inspect stop) or it is\n"
           "killed; without a running data server it ends at once with a QXInit error.\n"
           "\n"
           "Arguments:\n"
           "  /SAVECONFIG=N   accepted and ignored (kept for existing command lines)\n"
           "  --help          this text;  --version  program name and version\n"
           "\n"
           "Files (fixed paths):\n"
           "  /home/kwz/ra_vuvuvizi.ini   the tag database, read by qx_datasrv, not by qx_calc\n"
           "  /home/kwz/MS_TZInfo.ini     the time-zone table for local-time formulas\n"
           "  /home/kwz/ra_vuvuvizi.log   event file (one line when the core ends)\n"
           "\n"
           "Environment:\n"
           "  QX_ROOT   when set and not empty, every fixed path above lies below it\n"
           "  TZ        the process time zone of the C library\n"
           "\n"
           "Output: monitor lines on standard output; log messages on the log queue\n"
           "0xAFFE0001, which the supervisor qx_ctrl writes to its log (/tmp/qx_ctrl0.log).\n";
}
