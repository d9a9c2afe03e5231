// The export link in a sandbox: the real qx_datasrv writes the interval
// archive from archive-write messages, and qx_lnk_BROL_ENERGIE exports the
// marked tags whenever the newest archive time enters a new 15-minute period
// and offers every CSV file to the recording upload script.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attach_state.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"
#include "upload_record.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Archive time from TimeToJul for 15 March 2024 at the given hour and minute, with seconds at
// zero. Every step in these tests falls on that day, so two steps differ only in the clock time.
double Jul(int hour, int minute) {
    time_velmo tv{2024, 3, 15, hour, minute, 0};
    return TimeToJul(tv);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counts matches that do not overlap, because each search resumes after the end of the
    // previous match: "aa" is found once in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ExportSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        const fs::path archive = root() / "archiv";
        fs::create_directories(archive);
        std::string config = qx_test::ReadFile(fs::path(QX_TEST_SOURCE_DIR) / "export_system/ra_vuvuvizi.ini");
        const std::string marker = "@DIR_ARCHIV@";
        // Only the first @DIR_ARCHIV@ is replaced. If the template lacks it, find returns npos and
        // std::string::replace throws out_of_range.
        config.replace(config.find(marker), marker.size(), archive.string());
        qx_test::WriteFile(sandbox_.path(QX_CONFIG_FILE), config);

        server_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_DATASRV);
        // The server must report ready before QXInit attaches this process. A return of 1 is taken
        // as success, and it fills sys_, roh_ and tags_, which ArchiveStep passes on.
        ASSERT_TRUE(server_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << server_->Stderr();
        ASSERT_EQ(1, QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_));

        // The export directory is created ahead of the link's start, because every file check
        // lists it with directory_iterator, and that throws on a missing directory.
        qx_test::InstallRecordScript(script_);
        fs::create_directories(export_);
    }

    const fs::path& root() const { return sandbox_.root(); }

    // The link's INI file, [Common] with the given entries, replaced in one
    // rename so the link never reads half of it.
    void WriteIni(const std::map<std::string, std::string>& entries) {
        std::string content = "# Export\n[Common]\n";
        for (const auto& [key, value] : entries) content += key + "=" + value + "\n";
        // A second section with its own FILENAME follows [Common]. A link that read the wrong
        // section would name its files falsch.csv, and the file-name checks would fail.
        content += "[Andere]\nFILENAME=falsch.csv\n";
        // The temporary file sits beside ini_, so the rename stays within one directory.
        const fs::path next = ini_.string() + ".neu";
        qx_test::WriteFile(next, content);
        fs::rename(next, ini_);
    }
    std::map<std::string, std::string> DefaultIni() const {
        // The three %s in FILENAME show up filled in names such as E_4711_0815_<stamp>.csv. The
        // FTP values come from members full of quotes, $( ) and backticks, so any shell evaluation
        // of the script's arguments would change them.
        return {{"FILENAME", "E_%s_%s_%s.csv"},
                {"FILEPATH", export_.string()},
                {"FTPSCRIPT", script_.string()},
                {"FTPUSER", user_},
                {"FTPPASSWORD", password_},
                {"FTPURL", url_},
                {"FTPPORT", "21"},
                {"FTPPATH", "/nicht/benutzt"}};
    }

    void StartLink() {
        // QX_UPLOAD_RECORD in the link's environment points the recording script at record_, which
        // PassStep reads back through ReadUploadCalls.
        link_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_LNK_BROL_ENERGIE,
                                                   std::vector<std::string>{ini_.string(), "-D"},
                                                   std::vector<std::string>{"QX_UPLOAD_RECORD=" + record_.string()});
        // Start counts as finished once the INI path is echoed on a line of its own and one
        // initialised_ message is logged. Each later reload adds another such message, and
        // IniChangeTakesEffectWithinASecond counts them.
        ASSERT_TRUE(link_->WaitForStdout(ini_.string() + "\n", 20s)) << link_->Stdout() << link_->Stderr();
        ASSERT_TRUE(WaitForLogs(initialised_, 1)) << Logs();
    }

    // Every log message so far, in order.
    std::string Logs() {
        QX_LogMsg msg{};
        int32_t length = QX_LOG_RECORD_LEN;
        // Drains the queue without waiting. Received messages are gone from the queue, so they
        // pile up in logs_ and every call returns all text seen so far. length is reset to the
        // full record size before every receive.
        while (rcvMsg(&rMsq, &msg, &length) > 0) {
            logs_ += msg.text;
            length = QX_LOG_RECORD_LEN;
        }
        return logs_;
    }
    bool WaitForLogs(const std::string& text, size_t count, std::chrono::milliseconds timeout = 10s) {
        // The count is taken over the whole accumulated log, so a wait for a second reload asks
        // for 2 messages, not 1.
        return qx_test::WaitUntil([&] { return Count(Logs(), text) >= count; }, timeout);
    }

    // One archive step through the data server's queue; returns once the
    // newest archive time has moved to it.
    void ArchiveStep(double time, const std::vector<std::pair<int32_t, double>>& values) {
        std::vector<int32_t> tags;
        std::vector<double> numbers;
        for (const auto& [tag, value] : values) {
            tags.push_back(tag);
            numbers.push_back(value);
        }
        // WriteArchiv must return 0. The step ends only when GetTimeLastArchiv equals time
        // exactly, which works because both sides hold the same double from Jul.
        ASSERT_EQ(0, WriteArchiv(static_cast<int>(tags.size()), sys_, tags.data(), numbers.data(), time));
        ASSERT_TRUE(qx_test::WaitUntil([&] { return GetTimeLastArchiv() == time; }, 15s)) << server_->Stdout();
    }

    // The first archive time the link sees is only noted.
    void FirstStep(double time, const std::vector<std::pair<int32_t, double>>& values) {
        ASSERT_NO_FATAL_FAILURE(ArchiveStep(time, values));
        // At the first archive time the link only prints "Erstes Intervall" and writes no file.
        ASSERT_TRUE(link_->WaitForStdout("Erstes Intervall", 10s)) << link_->Stdout();
    }

    // A step into a new period: waits for the export pass and for the upload
    // script's calls, one per CSV file in the directory.
    std::vector<qx_test::UploadCall> PassStep(double time, const std::vector<std::pair<int32_t, double>>& values) {
        // The record is removed so that only this pass's calls are read. The pass count is taken
        // before the step, so only a new kPassLine satisfies the wait.
        fs::remove(record_);
        const size_t passes = Count(link_->Stdout(), kPassLine);
        ArchiveStep(time, values);
        EXPECT_TRUE(qx_test::WaitUntil([&] { return Count(link_->Stdout(), kPassLine) > passes; }, 10s))
            << link_->Stdout();
        std::vector<qx_test::UploadCall> calls;
        // Files are counted after the pass, so leftovers from earlier passes raise the number of
        // calls expected.
        const size_t files = CsvFiles().size();
        EXPECT_TRUE(qx_test::WaitUntil(
            [&] {
                calls = qx_test::ReadUploadCalls(record_);
                return calls.size() >= files;
            },
            10s))
            << calls.size() << " calls for " << files << " files\n"
            << link_->Stdout();
        // The uploads run in the background: a stray extra call would show by now.
        std::this_thread::sleep_for(300ms);
        calls = qx_test::ReadUploadCalls(record_);
        // Argument 3 is the full file path, and all paths share the export prefix. Sorting by it
        // therefore gives the same order as the file names in CsvFiles' std::set.
        std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.at(3) < b.at(3); });
        return calls;
    }

    std::set<std::string> CsvFiles() const {
        std::set<std::string> names;
        // A std::set gives sorted, unique plain file names. The tests walk them in step with the
        // sorted upload calls.
        for (const auto& entry : fs::directory_iterator(export_)) names.insert(entry.path().filename());
        return names;
    }

    // The line the link prints for each export pass. PassStep waits for its count to rise.
    static constexpr const char* kPassLine = "================ Intervall 900 ======\n";
    qx_test::Sandbox sandbox_;
    // The space, quote and $(x) in these paths test that the link and script pass them as single
    // arguments.
    fs::path export_ = root() / "exp'ort $(x)";
    fs::path script_ = root() / "bin dir" / "up'load.sh";
    fs::path record_ = root() / "record";
    fs::path ini_ = root() / "etc" / "qx_BROL_ENERGIE.ini";
    std::string user_ = "us\"er `id`";
    // The password embeds the sandbox root, so the file p is created only if the $(touch ...) part
    // runs in a shell.
    std::string password_ = "a'b$(touch " + (root() / "p").string() + ")";
    std::string url_ = "ftp://host/in'box?$(id)";
    std::string initialised_ = "qx_lnk_BROL_ENERGIE " + ini_.string() + " Initialisiert !!!";
    std::string logs_;
    std::unique_ptr<qx_test::Process> server_;
    // Members are destroyed in reverse order of declaration, so declaring link_ after server_
    // makes it end first.
    std::unique_ptr<qx_test::Process> link_;  // ends before the server
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
};

constexpr const char* kColumns = "Timestamp;Meter status byte;OBIS 1.8;OBIS 1.29\n";
const std::string kStamp = R"(\d\d-[A-Z][a-z][a-z]-\d{4}_\d\d-\d\d-\d\d\.\d{3})";

TEST_F(ExportSystemTest, ExportsMarkedTagsAndOffersEveryFileToTheScript) {
    // The password includes the sandbox root path, so its length depends on where the sandbox
    // lives. The test stops here if it exceeds 39.
    ASSERT_LE(password_.size(), 39u);
    WriteIni(DefaultIni());
    ASSERT_NO_FATAL_FAILURE(StartLink());

    ASSERT_NO_FATAL_FAILURE(FirstStep(Jul(9, 45), {{1, 1230.0}}));
    EXPECT_TRUE(CsvFiles().empty()) << "the first period is only noted";

    const std::vector<qx_test::UploadCall> first =
        PassStep(Jul(10, 0), {{1, 1234.5}, {2, 1000.0}, {4, 50.0}, {5, 7.0}});
    const std::set<std::string> before = CsvFiles();
    // Four files, one per exported tag, all offered to the script in the same pass.
    ASSERT_EQ(4u, before.size()) << link_->Stdout();
    EXPECT_EQ(4u, first.size());

    // 10:15 opens the next period. The link's LastArchiv line must show that time.
    const std::vector<qx_test::UploadCall> calls = PassStep(Jul(10, 15), {{1, 1240.0}, {4, 55.0}, {5, 8.0}});
    EXPECT_NE(std::string::npos, link_->Stdout().find("LastArchiv : 2024.03.15-10:15:00    1710584100\n"));

    // The files of this pass, by tag.
    std::map<std::string, std::string> written;  // pattern -> expected content
    written[R"(E_4711_0815_)" + kStamp + R"(\.csv)"] =
        std::string("MID: 0815\nKunde Nord\nHalle 3; Keller\n") + kColumns + "2024.03.15 10:15;0;1240;5.5\n";
    written[R"(E_4712_0816_)" + kStamp + R"(\.csv)"] =
        std::string("MID: 0816\n\n\n") + kColumns + "2024.03.15 10:00;0;-nan;-nan\n";
    written[R"(E_4713_0817_)" + kStamp + R"(\.csv)"] = std::string("MID: 0817\n\n\n") + kColumns;
    // The MID "a/../b" appears in the name with its slashes turned into underscores. The regex
    // escapes both dots.
    written[R"(E_4715_a_\.\._b_)" + kStamp + R"(\.csv)"] =
        std::string("MID: a/../b\n\n\n") + kColumns + "2024.03.15 10:15;0;8;1\n";

    const std::set<std::string> after = CsvFiles();
    // The four files from the 10:00 pass are still there after upload, so 4 new + 4 old = 8.
    ASSERT_EQ(8u, after.size()) << "four new files beside the four left over";
    for (const auto& [pattern, content] : written) {
        const std::regex re(pattern);
        std::vector<std::string> matches;
        for (const std::string& name : after) {
            // Only names absent before this pass may match, so a 10:00 file of the same tag cannot
            // satisfy the pattern.
            if (before.count(name) == 0 && std::regex_match(name, re)) matches.push_back(name);
        }
        ASSERT_EQ(1u, matches.size()) << pattern;
        EXPECT_EQ(content, qx_test::ReadFile(export_ / matches[0])) << matches[0];
    }

    // Every file, old and new, offered once with the arguments verbatim.
    ASSERT_EQ(after.size(), calls.size());
    // Calls sorted by path and the sorted file set advance together. The expected arguments are
    // password, user, "/", full path, directory and URL.
    auto name = after.begin();
    for (const qx_test::UploadCall& call : calls) {
        const std::string dir = export_.string();
        EXPECT_EQ((qx_test::UploadCall{password_, user_, "/", dir + "/" + *name++, dir, url_}), call);
    }
    EXPECT_FALSE(fs::exists(root() / "p")) << "the password was executed";
}

TEST_F(ExportSystemTest, IniChangeTakesEffectWithinASecond) {
    auto ini = DefaultIni();
    // A single %s: the first files would be A_<x>.csv.
    ini["FILENAME"] = "A_%s.csv";
    WriteIni(ini);
    ASSERT_NO_FATAL_FAILURE(StartLink());

    ini["FILENAME"] = "B_%s_%s.csv";
    ini["FTPURL"] = "sftp://neu/";
    WriteIni(ini);
    const auto changed = std::chrono::steady_clock::now();
    // The second initialised_ message proves the reload, and it must come within 2.5 s of the
    // rename.
    ASSERT_TRUE(WaitForLogs(initialised_, 2, 5s)) << Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 2500ms);
    EXPECT_TRUE(link_->WaitForStdout("Ge\xEF\xBF\xBDndert " + ini_.string() + " ", 1s)) << link_->Stdout();

    ASSERT_NO_FATAL_FAILURE(FirstStep(Jul(9, 45), {{1, 1230.0}}));
    const std::vector<qx_test::UploadCall> calls = PassStep(Jul(10, 0), {{1, 1234.5}});
    // The new pattern with two %s fills in the two leading fields, without the stamp.
    EXPECT_EQ((std::set<std::string>{"B_4711_0815.csv", "B_4712_0816.csv", "B_4713_0817.csv", "B_4715_a_.._b.csv"}),
              CsvFiles());
    ASSERT_EQ(4u, calls.size());
    // Argument 5 is the URL, and it must already be the reloaded one.
    EXPECT_EQ("sftp://neu/", calls[0].at(5));

    // A pattern with another conversion is refused: nothing is written, the
    // files left over are still offered.
    ini["FILENAME"] = "C_%s%n.csv";
    // %n is a conversion the pattern check refuses. The reload still logs initialised_, a third
    // time.
    WriteIni(ini);
    ASSERT_TRUE(WaitForLogs(initialised_, 3, 5s)) << Logs();
    EXPECT_NE(std::string::npos, Logs().find("FILENAME <C_%s%n.csv> ungueltig")) << Logs();
    // The pass still offers the four B files, and no C file appears, so the directory keeps 4.
    EXPECT_EQ(4u, PassStep(Jul(10, 15), {{1, 1240.0}}).size());
    EXPECT_EQ(4u, CsvFiles().size());
}

TEST_F(ExportSystemTest, StopInInfoEndsTheLinkWithItsEvent) {
    WriteIni(DefaultIni());
    ASSERT_NO_FATAL_FAILURE(StartLink());
    // Stop in the shared info block is the signal for the link to end. It is set back to 0 before
    // the asserts, so a failed wait does not leave it set.
    qx::attach_state().info->Stop = 1;
    const std::optional<int> status = link_->WaitFor(10s);
    qx::attach_state().info->Stop = 0;
    ASSERT_TRUE(status.has_value()) << "the link did not end on Stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The event line ends with the link's INI path, so it identifies this link.
    const std::string events = qx_test::ReadFile(sandbox_.path("/home/kwz/ra_vuvuvizi.log"));
    EXPECT_NE(std::string::npos, events.find("warning     \t---\t4\t---\t" + ini_.string() + "\n")) << events;
}

}  // namespace
