// qx_inspect against a real data server in a sandbox: long archive ranges
// read with bounded memory, failures reported by exit status, the plant
// display, and the log and command errors a user meets first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// status is -1 when fork or wait4 failed, so no run result was gathered.
struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kb = 0;
};

std::string ReadBack(FILE* file) {
    std::string text;
    // The child wrote through a descriptor sharing this file's offset, so the read starts again
    // from position 0.
    std::rewind(file);
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
}

// Runs qx_inspect and measures the peak resident memory of that process.
Result Inspect(const std::vector<std::string>& args) {
    // Unnamed temporary files catch the child's output. unique_ptr closes them on every return
    // path.
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    std::vector<std::string> all = {QX_PROGRAM_QX_INSPECT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // all must outlive argv, which holds pointers into its strings, and it does.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out.get()), STDOUT_FILENO);
        dup2(fileno(err.get()), STDERR_FILENO);
        execv(argv[0], argv.data());
        // If execv fails, _exit(127) ends the child without running the test framework's exit
        // handlers. The parent then sees status 127.
        _exit(127);
    }
    Result result;
    int status = 0;
    rusage usage{};
    // wait4 reports the resource use of that one child. On Linux, ru_maxrss is in kilobytes.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return result;
    // A child killed by SIGKILL (9) reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kb = usage.ru_maxrss;
    result.out = ReadBack(out.get());
    result.err = ReadBack(err.get());
    return result;
}

double Utc(int year, int month, int day, int hour, int min, int sec) {
    return TimeToJul(time_velmo{year, month, day, hour, min, sec});
}

class InspectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace()); }

    // A data server on a small plant with a 10 s archive interval; this
    // process attached.
    void StartServer() {
        fs::create_directories(archive_);
        // Inter=10 gives the 10 s archive interval. Status 100663296 is 0x06000000, which the
        // plant display prints as "(06000000)". Tag 2 starts with #QNAN and is shown as dashes.
        qx_test::WriteFile(sandbox_.path(QX_CONFIG_FILE),
                           "[Init]\nDir_Archiv=" + archive_.string() +
                               "\nTakt=1\nInter=10\nStoerTakt=60\n"
                               "[TagDef]\n"
                               "TagNr=1\nBez=Kessel Vorlauf\nFkt=3\nNach=1\nText=degC\nIst=71.26\nMittel=70.04\n"
                               "Status=100663296\n"
                               "TagNr=2\nBez=Ruecklauf\nFkt=3\nIst=#QNAN\nStatus=0\n");
        server_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_DATASRV);
        ASSERT_TRUE(server_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << server_->Stdout() << server_->Stderr();
        ASSERT_EQ(QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_), 1);
    }

    void WriteRow(double time, std::vector<double> values) {
        QXDB db{};
        const int32_t tags[] = {1, 2};
        // One archive row for tags 1 and 2 at the given time. Any result below 0 fails, and the
        // handle is closed after each row.
        ASSERT_GE(WriteArchivQX2(&db, time, 2, sys_, tags, values.data()), 0);
        QXDBClose2(&db, 0);
    }

    qx_test::Sandbox sandbox_;
    fs::path archive_ = sandbox_.root() / "archiv";
    std::unique_ptr<qx_test::Process> server_;
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
};

// A range of 130 years at a 10 s interval is 400 million slots: read at once
// it needs gigabytes; read a day at a time it stays small.
TEST_F(InspectTest, LongRangesAreReadWithBoundedMemory) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(WriteRow(Utc(2001, 3, 4, 10, 0, 0), {1.5, 2.25}));
    ASSERT_NO_FATAL_FAILURE(WriteRow(Utc(2030, 7, 1, 0, 0, 10), {-4.0, GetNan()}));
    // 160 MiB, far below the gigabytes a single read of the range would need.
    constexpr long kBoundKb = 160 * 1024;

    // About 130 years of 10 s slots. The NaN of tag 2 in 2030 prints as an empty field.
    const Result whole = Inspect({"archive", "--from", "1970-01-01 00:00", "--to", "2100-01-01 00:00", "1", "2"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "time_utc,1,2\n2001-03-04 10:00:00,1.5,2.25\n2030-07-01 00:00:10,-4,\n");
    EXPECT_LT(whole.max_rss_kb, kBoundKb);

    const Result last = Inspect({"archive", "--last", "2000000000", "1", "2"});
    EXPECT_EQ(last.status, 0) << last.err;
    // Only the 2001 row falls within the --last window.
    EXPECT_EQ(last.out, "time_utc,1,2\n2001-03-04 10:00:00,1.5,2.25\n");
    EXPECT_LT(last.max_rss_kb, kBoundKb);

    // Pieces within a day meet without a gap or a repeated row: a list of
    // tags long enough for one piece to hold 128 rows of a 10 s day.
    std::vector<std::string> many = {"archive", "--from", "2001-03-04 00:00", "--to", "2001-03-04 23:59:59"};
    // 4096 columns alternating tags 1 and 2. Exactly one row (2 newlines with the header) shows
    // that pieces neither skip nor repeat the 10:00 row.
    for (int i = 0; i < 4096; ++i) many.push_back(i % 2 == 0 ? "1" : "2");
    const Result wide = Inspect(many);
    EXPECT_EQ(wide.status, 0) << wide.err;
    EXPECT_EQ(std::count(wide.out.begin(), wide.out.end(), '\n'), 2) << wide.out.substr(0, 200);
    // The row must start right after the header's newline.
    EXPECT_EQ(wide.out.find("\n2001-03-04 10:00:00,1.5,2.25,1.5,"), wide.out.find('\n'));
}

TEST_F(InspectTest, ArchiveRequestsThatCannotBeMet) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const Result reversed = Inspect({"archive", "--from", "2024-01-02 00:00", "--to", "2024-01-01 00:00", "1"});
    // A reversed range exits with 2 and writes nothing to stdout.
    EXPECT_EQ(reversed.status, 2);
    EXPECT_EQ(reversed.out, "");
    EXPECT_NE(reversed.err.find("the end 2024-01-01 00:00:00 lies before the start 2024-01-02 00:00:00"),
              std::string::npos)
        << reversed.err;

    // The archive directory is removed under a running server, so reading it fails with exit
    // status 1.
    fs::remove_all(archive_);
    const Result unreadable = Inspect({"archive", "--last", "600", "1"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("cannot read the archive directory " + archive_.string()), std::string::npos)
        << unreadable.err;
}

TEST_F(InspectTest, PlantDisplayShowsUnitsPrecisionDashesAndFlags) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(WriteRow(Utc(2024, 5, 6, 7, 8, 0), {64.06, GetNan()}));
    const Result tags = Inspect({"tags", "--plant", "1", "2"});
    EXPECT_EQ(tags.status, 0) << tags.err;
    // Tag 1 has one decimal: 71.26 shows as 71.3 and 70.04 as 70.0, followed by the flags and the
    // status in hex.
    EXPECT_NE(
        tags.out.find(
            "    1  Kessel Vorlauf                          71.3 degC             70.0  EXPIRED SUBST (06000000)\n"),
        std::string::npos)
        << tags.out;
    EXPECT_NE(
        tags.out.find("    2  Ruecklauf                                  -                     -  ok (00000000)\n"),
        std::string::npos)
        << tags.out;

    const Result rows =
        Inspect({"--plant", "archive", "--from", "2024-05-06 07:00", "--to", "2024-05-06 08:00", "1", "2"});
    EXPECT_EQ(rows.status, 0) << rows.err;
    // --plant before the command gives padded columns with the unit in the header. 64.06 shows as
    // 64.1, and NaN as "-".
    EXPECT_EQ(rows.out, "time (UTC)" + std::string(14, ' ') + "1 [degC]" + std::string(12, ' ') + "2\n" +
                            "2024-05-06 07:08:00" + std::string(9, ' ') + "64.1" + std::string(12, ' ') + "-\n");
}

TEST_F(InspectTest, LogAndCommandsWithoutADataServer) {
    const Result log = Inspect({"log"});
    EXPECT_EQ(log.status, 1);
    EXPECT_NE(log.err.find("no data server runs"), std::string::npos) << log.err;
    // msgget without IPC_CREAT fails for a missing queue, which shows that qx_inspect created
    // neither queue while asking.
    EXPECT_LT(msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), 0), 0) << "asking created the log queue";
    EXPECT_LT(msgget(static_cast<key_t>(QX_KEY_CMD_QUEUE), 0), 0) << "asking created the command queue";
    for (const char* command : {"tags", "stop"}) {
        const Result r = Inspect({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("no data server runs"), std::string::npos) << r.err;
    }
    const Result unknown = Inspect({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    // rfind at position 0 returning 0 means stderr starts with this text.
    EXPECT_EQ(unknown.err.rfind("qx_inspect: unknown command \"frobnicate\"\n", 0), 0u) << unknown.err;
}

TEST_F(InspectTest, LogTakesTheMessagesAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Code 7 and the formatted text must appear in the log output as "sev 4 code 7: Probe 42".
    writeMsg(&rMsq, PMS_WARNING, 7, "Probe %d", 42);
    const Result first = Inspect({"log"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("sev 4 code 7: Probe 42"), std::string::npos) << first.out;
    EXPECT_NE(first.err.find("taken off the log queue"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("qx_ctrl"), std::string::npos) << first.err;
    // Taken means gone.
    EXPECT_EQ(Inspect({"log"}).out.find("Probe 42"), std::string::npos);
}

}  // namespace
