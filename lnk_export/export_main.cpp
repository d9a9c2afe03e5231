// qx_lnk_BROL_ENERGIE: writes the interval readings of the export tags as CSV
// files whenever the newest interval archive enters a new 15-minute period,
// and offers every CSV file of the export directory to the upload script.
#include <cinttypes>
#include <cstdlib>
#include <string>

#include "brol_config.hpp"
#include "export_file.hpp"
#include "export_pass.hpp"
#include "qx.h"
#include "upload_command.hpp"

namespace {

// Event code written with the INI path when the loop ends.
constexpr uint32_t kEventLinkEnded = 0xA1000004u;
constexpr char kProgram[] = "qx_lnk_BROL_ENERGIE";

// Reads the INI file into the settings and logs the result; false when the
// file name pattern is refused.
bool LoadSettings(const std::string& ini, BROLData* data) {
    // A missing INI file leaves every setting as it was.
    ReadKonfi(ini.c_str(), data);
    const std::string format(qx_export::FieldText(data->Filename));
    // A refused pattern is logged on each load. The flag then stops the files of every pass until
    // a valid pattern is loaded.
    const bool valid = qx_export::FilenameFormatValid(format);
    if (!valid) {
        writeMsg(&rMsq, PMS_ERROR, 0,
                 "%s %s FILENAME <%s> ungueltig: erlaubt sind hoechstens drei %%s und %%%%, es wird nichts exportiert",
                 kProgram, ini.c_str(), format.c_str());
    }
    writeMsg(&rMsq, PMS_INFO, 0, "%s %s Initialisiert !!!", kProgram, ini.c_str());
    return valid;
}

}  // namespace

extern "C" const char* KWZServiceHelp(void) {
    return "qx_lnk_BROL_ENERGIE - CSV export of meter readings and upload script\n"
           "\n"
           "Usage: qx_lnk_BROL_ENERGIE [INI-FILE] [-D]\n"
           "\n"
           "Attaches to the tag database of the running qx_datasrv.  Whenever the\n"
           "newest interval archive enters a new 15-minute period, it writes one CSV\n"
           "file for every tag with function 60 and Hint[9] 4 (three header lines from\n"
           "the tag's user fields 0 to 2, the column line, and the reading at the end of\n"
           "the period with the consumption over it), then runs in the background\n"
           "  find FILEPATH -name '*.csv' -exec FTPSCRIPT PASSWORD USER / {} FILEPATH URL \\;\n"
           "Files are written as NAME.part and renamed to NAME when complete.  It ends\n"
           "when Stop is set in the database.\n"
           "\n"
           "Arguments:\n"
           "  INI-FILE   settings (default ./qx_BROL_ENERGIE.ini); an argument not\n"
           "             beginning with '-' and longer than one character, the last wins\n"
           "  -D         debugging output on standard output\n"
           "\n"
           "INI file, sections whose names begin with \"Common\":\n"
           "  FILENAME=    file name pattern: at most three %s (user field 3 and user\n"
           "               field 0, each without its first five characters, and the\n"
           "               UTC time stamp) and %%; any other conversion is refused\n"
           "  FILEPATH=    export directory, without a trailing slash\n"
           "  FTPSCRIPT=   upload script, called once per CSV file\n"
           "  FTPUSER=, FTPPASSWORD=, FTPURL=   passed to the script\n"
           "  FTPPORT=, FTPPATH=                read, not passed on\n"
           "The file is read again within a second of any change.\n"
           "\n"
           "Environment: QX_ROOT, when set and not empty, places the system's fixed\n"
           "paths (/home/kwz, /tmp) below that directory.\n"
           "\n"
           "Output: monitor lines on standard output; log messages to the log queue of\n"
           "qx_ctrl; an end event in /home/kwz/ra_vuvuvizi.log.\n";
}

int KWZServiceMain(int argc, char** argv, char** /*envp*/) {
    SetModulInfo("qx_lnk_BROL_ENERGIE V1.0", "CSV-Export der Zaehlerstaende\nUpload-Skript fuer jede CSV-Datei");

    VelmoSystem* sys = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
    // QXInit attaches to the tag database and fills sys, roh and tags. A result below 1 ends the
    // program with that value.
    const int attached = QXInit(argc, argv, 0, nullptr, &sys, &roh, &tags);
    if (attached < 1) return attached;

    const qx_export::CommandLine command_line = qx_export::ParseCommandLine(argc, argv);
    const std::string& ini = command_line.ini_file;
    ux_print_moni("%s\n", ini.c_str());
    SetMoniFileNames(ini.c_str(), ini.c_str());

    // Value-initialised, so every text field starts empty and the numbers start at zero before the
    // first read.
    BROLData data{};
    qx_export::PassOptions options;
    options.debug = command_line.debug;
    // Noted before the read: a change while it reads is read again.
    qx_export::FileStamp noted = qx_export::StampOf(ini.c_str());
    options.filename_valid = LoadSettings(ini, &data);

    qx_export::PeriodWatch watch;
    // The loop runs once a second, so an INI change or a new period is noticed within about a
    // second. It ends when ServiceActive clears or Stop is set in the database.
    while (ServiceActive != 0 && GetStopVelmo() == 0) {
        // Any difference in the stamp causes a reload. This includes a file that vanished, whose
        // all-zero stamp differs from a noted one.
        if (const qx_export::FileStamp now = qx_export::StampOf(ini.c_str()); !(now == noted)) {
            ux_print_moni("Ge\xEF\xBF\xBDndert %s %ld\n", ini.c_str(), static_cast<long>(now.mtime_sec));
            noted = now;
            // filename_valid is refreshed on every load, so correcting the pattern in the file
            // resumes exports at the next period.
            options.filename_valid = LoadSettings(ini, &data);
        }

        const double last_archive = GetTimeLastArchiv();
        // No period is counted while the archive time is NaN.
        if (!IsNan(last_archive)) {
            const int64_t epoch = JulToEpoch(last_archive);
            // The extra day from JulToEpoch is 96 whole periods of 900 s. It shifts period numbers
            // by 96 without moving their boundaries; for example, epoch 87300 gives period 97.
            const int64_t period = epoch / qx_export::kPeriodSeconds;
            // Only Changed exports. The period current at start-up is only noted, and files are
            // first written when the archive moves into the next period.
            const qx_export::PeriodWatch::Seen seen = watch.Observe(period);
            if (seen == qx_export::PeriodWatch::Seen::First && options.debug) {
                ux_print_moni("Erstes Intervall %" PRId64 " gemerkt\n", period);
            } else if (seen == qx_export::PeriodWatch::Seen::Changed) {
                time_velmo tv{};
                JulToTime(last_archive, &tv);
                ux_print_moni("================ Intervall %d ======\n", qx_export::kPeriodSeconds);
                ux_print_moni("LastArchiv : %4.4d.%2.2d.%2.2d-%2.2d:%2.2d:%2.2d    %" PRId64 "\n", tv.year, tv.month,
                              tv.day, tv.hour, tv.min, tv.sec, epoch);
                // The archive time just read marks the end of the period that is exported.
                qx_export::ExportPass(sys, tags, last_archive, data, options);
                // The upload runs after every pass, even one that wrote nothing. It offers every
                // CSV file in the directory, not only the new ones.
                const std::string command = qx_export::UploadCommand(data);
                if (options.debug) ux_print_moni("%s\n", command.c_str());
                // The shell backgrounds the uploads; their outcome is the script's business.
                [[maybe_unused]] const int ignored = std::system(command.c_str());
            }
        }
        Sleep(1000);
    }

    VelmoWriteEvent(kEventLinkEnded, ini.c_str());
    return 0;
}
