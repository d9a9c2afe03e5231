// qx_datasrv: builds the tag database from the configuration file, writes the
// file back so it reflects what was loaded, and serves the command and
// archive-write queues until it is stopped.
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config_check.hpp"
#include "fixed_path.hpp"
#include "instance_lock.hpp"
#include "shm_data.hpp"

namespace {

// Queues of an earlier run, whose messages must not reach this one.
constexpr int32_t kStaleQueues[] = {QX_KEY_CMD_QUEUE, QX_KEY_ARCHIVE_QUEUE, static_cast<int32_t>(QX_KEY_ANSWER_BASE)};

// Exit status of a start refused because a data server runs already.
constexpr int kExitAlreadyRunning = EX_TEMPFAIL;

void RemoveStaleQueues() {
    for (const int32_t key : kStaleQueues) {
        sMsq queue{-1, key};
        if (openMsg(&queue) == 0) closeMsg(&queue);
    }
}

void PrintRecordSizes() {
    ux_print_moni("VelmoSystem : %d\n", static_cast<int>(sizeof(VelmoSystem)));
    ux_print_moni("Rohwerte : %d\n", static_cast<int>(sizeof(Rohwerte)));
    ux_print_moni("Tags : %d\n", static_cast<int>(sizeof(Tags)));
    ux_print_moni("TagAdd : %d\n", static_cast<int>(sizeof(TagAdd)));
    ux_print_moni("TagsInternal : %d\n", static_cast<int>(sizeof(TagsInternal)));
    ux_print_moni("UserFieldDSC : %d\n", static_cast<int>(sizeof(UserFieldDSC)));
    ux_print_moni("Info : %d\n", static_cast<int>(sizeof(Info)));
}

// A second data server would remove the live queues and refill the shared
// memory under the running programs: it ends before touching anything.
void RefuseSecondStart(const datasrv::InstanceLock& lock, const std::string& lock_path) {
    if (lock.state() == datasrv::InstanceLock::State::kBusy) {
        std::fprintf(stderr,
                     "qx_datasrv: ein Datenserver laeuft bereits (pid %ld, Sperre %s); dieser Start wird abgebrochen\n",
                     static_cast<long>(lock.holder()), lock_path.c_str());
    } else {
        std::fprintf(stderr, "qx_datasrv: Sperre %s nicht moeglich: %s; dieser Start wird abgebrochen\n",
                     lock_path.c_str(), std::strerror(lock.error()));
    }
    std::exit(kExitAlreadyRunning);
}

// Whatever the load did not take would vanish with the write-back: the
// original is kept first, and without a kept copy it is not overwritten.
bool KeepWhatTheLoadDropped(const std::string& config) {
    const datasrv::ConfigCheck check = datasrv::CheckConfiguration(config.c_str(), datasrv::loaded_info());
    if (!check.lost_anything()) return true;
    datasrv::ReportDroppedLines(config, check);
    int error = 0;
    const std::string kept = datasrv::KeepOriginal(config, std::time(nullptr), error);
    if (kept.empty()) {
        ux_print_moni(
            "Konfiguration: Original kann nicht aufbewahrt werden (%s), die Datei wird nicht ueberschrieben\n",
            std::strerror(error));
        writeMsg(&rMsq, PMS_ERROR, 0,
                 "Konfiguration: Original kann nicht aufbewahrt werden (%s), die Datei wird nicht ueberschrieben",
                 std::strerror(error));
        return false;
    }
    ux_print_moni("Konfiguration: %d Zeilen nicht uebernommen, Original aufbewahrt als %s\n",
                  static_cast<int>(check.dropped_line_count()), kept.c_str());
    writeMsg(&rMsq, PMS_WARNING, 0, "Konfiguration: %d Zeilen nicht uebernommen, Original aufbewahrt als %s",
             static_cast<int>(check.dropped_line_count()), kept.c_str());
    return true;
}

}  // namespace

int KWZServiceMain(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    const std::string lock_path = qx::fixed_path(datasrv::kInstanceLockFile);
    const datasrv::InstanceLock lock(lock_path);
    if (lock.state() != datasrv::InstanceLock::State::kHeld) RefuseSecondStart(lock, lock_path);

    RemoveStaleQueues();
    PrintRecordSizes();
    rMsq.msqKey = QX_KEY_LOG_QUEUE;
    openMsg(&rMsq);

    const std::string config = qx::fixed_path(QX_CONFIG_FILE);
    Qx_Init(QX_CONFIG_NAME, config.c_str());
    const datasrv::Database& db = datasrv::database();
    if (KeepWhatTheLoadDropped(config)) QX_SaveConfig2(QX_CONFIG_NAME, config.c_str(), db.system, db.tags, db.info);

    const int status = shm_dataServer();
    // The common main ends with 0; a server that had to give up ends with
    // the error number instead.
    if (status != 0) std::exit(status);
    return 0;
}

extern "C" const char* KWZServiceHelp(void) {
    return "usage: qx_datasrv\n"
           "\n"
           "The data server: owns the tag database.  At start it creates the shared memory\n"
           "(keys 0xAFFE0002, 0xAFFE0003) from the configuration file, writes the file back\n"
           "so it reflects what was loaded, then serves the command queue 0xAFFE0002\n"
           "(attach, write-back, stop) and the archive-write queue 0xAFFE0004, writing the\n"
           "archive files into the directory Dir_Archiv of the configuration.  It ends on\n"
           "SIGUSR1 or the stop command (qx_inspect stop).  Every other program attaches to\n"
           "it, so it runs first.\n"
           "\n"
           "Only one data server runs per installation: it holds the lock file\n"
           "/tmp/qx_datasrv.lock, and a second start ends at once with exit status 75 and\n"
           "a message on standard error, leaving the running one untouched.\n"
           "\n"
           "Arguments: none (any given are ignored).\n"
           "  --help     this text;  --version  program name and version\n"
           "\n"
           "Files (fixed paths):\n"
           "  /home/kwz/ra_vuvuvizi.ini   the tag database: read at start, written back at\n"
           "                              start and on every write-back command.  When\n"
           "                              the load drops anything (a line it cannot use,\n"
           "                              a missing [Init] section), each dropped line is\n"
           "                              reported with its number and the original is\n"
           "                              kept as ra_vuvuvizi.ini.YYYYMMDD-HHMMSS first\n"
           "  /tmp/qx_datasrv.lock        the lock of the running data server\n"
           "\n"
           "Environment:\n"
           "  QX_ROOT   when set and not empty, every fixed path above lies below it\n"
           "\n"
           "Output: monitor lines on standard output, queue failures on standard error, log\n"
           "messages on the log queue 0xAFFE0001, which the supervisor qx_ctrl writes to its\n"
           "log (/tmp/qx_ctrl0.log).\n";
}
