// The upload command through a real shell: every value reaches the upload
// script unchanged as one argument and nothing in a value is executed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brol_config.hpp"
#include "process.hpp"
#include "sandbox.hpp"
#include "upload_command.hpp"
#include "upload_record.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// snprintf always ends the field with a NUL and cuts what doesn't fit; since the NUL needs a byte,
// a value of N characters or more is reported as a test failure.
template <size_t N>
void Set(char (&field)[N], const std::string& value) {
    if (value.size() >= N) ADD_FAILURE() << "does not fit the field: " << value;
    std::snprintf(field, N, "%s", value.c_str());
}

// popen runs the command through /bin/sh, and the loop reads until EOF, so all output is caught
// even when it is longer than the buffer.
std::string ShellOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

class UploadCommandTest : public ::testing::Test {
protected:
    fs::path Root() const { return sandbox_.root(); }
    // Trap is the file that any value's command substitution would create, so its existence means
    // that something was executed.
    std::string Trap() const { return (Root() / "p").string(); }

    qx_test::Sandbox sandbox_;
};

TEST_F(UploadCommandTest, QuotedWordReachesTheShellVerbatim) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "a'b",
        "'",
        "''",
        "a'b$(touch " + Trap() + ")",
        "`touch " + Trap() + "`",
        "a b\tc",
        "\\n",
        "!x",
        "*",
        "\"q\"",
        "$HOME",
        "x;touch " + Trap(),
        "-n",
        "{}",
        "\\'",
    };
    for (const std::string& text : texts) {
        // ShellQuote must turn each text into one shell word that printf prints byte for byte; the
        // format comes first, so a text like "-n" is data, not an option.
        EXPECT_EQ("<" + text + ">", ShellOutput("printf '<%s>' " + qx_export::ShellQuote(text))) << text;
    }
    EXPECT_FALSE(fs::exists(Trap()));
}

TEST_F(UploadCommandTest, CommandKeepsItsShape) {
    BROLData data{};
    Set(data.Filepath, "/d");
    Set(data.FtpScript, "/s");
    Set(data.FtpPassword, "p");
    Set(data.FtpUser, "u");
    Set(data.FtpUrl, "ftp://x");
    // Each value is single-quoted, the remote directory is '/', the terminator is written as \;
    // for find, and the trailing & puts the find in the background.
    EXPECT_EQ("find '/d' -name '*.csv' -exec '/s' 'p' 'u' '/' {} '/d' 'ftp://x' \\; &", qx_export::UploadCommand(data));
}

// Runs the command as the link does and returns the calls, sorted by file.
std::vector<qx_test::UploadCall> RunAndRecord(const BROLData& data, const fs::path& record, size_t expected) {
    // The trailing & lets the shell return at once, so the calls are polled for up to ten seconds.
    EXPECT_EQ(0, std::system(qx_export::UploadCommand(data).c_str()));
    std::vector<qx_test::UploadCall> calls;
    qx_test::WaitUntil(
        [&] {
            calls = qx_test::ReadUploadCalls(record);
            return calls.size() >= expected;
        },
        10s);
    // The finds run in the background: give a stray extra call time to show.
    std::this_thread::sleep_for(300ms);
    calls = qx_test::ReadUploadCalls(record);
    // Calls are sorted by their fourth argument, the file path, because find visits files in no
    // fixed order.
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.at(3) < b.at(3); });
    return calls;
}

// The paths of the directory and the script hold quotes, blanks and $( ); of the four files, only
// "a.csv" and "b b.csv" end in .csv and must be uploaded.
TEST_F(UploadCommandTest, ScriptGetsSixArgumentsVerbatimOncePerCsvFile) {
    const fs::path dir = Root() / "exp'ort $(x) dir";
    const fs::path script = Root() / "bin dir" / "up'load $(y).sh";
    const fs::path record = Root() / "record";
    qx_test::InstallRecordScript(script);
    for (const char* name : {"a.csv", "b b.csv", "c.csv.part", "d.txt"}) qx_test::WriteFile(dir / name, "x\n");
    // QX_UPLOAD_RECORD names the record file that ReadUploadCalls reads back.
    setenv("QX_UPLOAD_RECORD", record.c_str(), 1);

    BROLData data{};
    Set(data.Filepath, dir.string());
    Set(data.FtpScript, script.string());
    const std::string password = "a'b$(touch " + Trap() + ")";
    Set(data.FtpPassword, password);
    Set(data.FtpUser, "us\"er\\ `id`");
    Set(data.FtpUrl, "sftp://h/in'box?q=$(id)&x=';touch " + Trap() + "'");

    const std::vector<qx_test::UploadCall> calls = RunAndRecord(data, record, 2);
    ASSERT_EQ(2u, calls.size());
    const std::string d = dir.string();
    const std::string user = "us\"er\\ `id`";
    // The URL is read back from the field, so the comparison uses exactly the text stored.
    const std::string url = data.FtpUrl;
    EXPECT_EQ((qx_test::UploadCall{password, user, "/", d + "/a.csv", d, url}), calls[0]);
    EXPECT_EQ((qx_test::UploadCall{password, user, "/", d + "/b b.csv", d, url}), calls[1]);
    EXPECT_FALSE(fs::exists(Trap())) << "a value was executed";
}

TEST_F(UploadCommandTest, DirectoryBeginningWithDashIsSearchedNotObeyed) {
    // A relative Filepath is looked up from the working directory, so the test moves into the
    // sandbox root.
    ASSERT_EQ(0, chdir(Root().c_str()));
    const fs::path record = Root() / "record";
    const fs::path script = Root() / "up.sh";
    qx_test::InstallRecordScript(script);
    qx_test::WriteFile(Root() / "-delete" / "a.csv", "x\n");
    qx_test::WriteFile(Root() / "keep.csv", "x\n");
    setenv("QX_UPLOAD_RECORD", record.c_str(), 1);

    BROLData data{};
    Set(data.Filepath, "-delete");
    Set(data.FtpScript, script.string());
    const std::vector<qx_test::UploadCall> calls = RunAndRecord(data, record, 1);
    ASSERT_EQ(1u, calls.size());
    // The file path comes with a "./" prefix, so find treats "-delete" as a directory to search,
    // not as an action; the fifth argument keeps the value as given, and empty fields arrive as
    // empty arguments.
    EXPECT_EQ((qx_test::UploadCall{"", "", "/", "./-delete/a.csv", "-delete", ""}), calls[0]);
    // keep.csv lies outside the searched directory and must be neither uploaded nor deleted.
    EXPECT_TRUE(fs::exists(Root() / "keep.csv"));
    EXPECT_TRUE(fs::exists(Root() / "-delete" / "a.csv"));
}

}  // namespace
