// The example upload script against a local target (curl's file:// URLs): a
// file is removed only after its upload succeeded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UploadScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(remote_);
        qx_test::WriteFile(file_, "MID: 0815\n\n\nTimestamp;Meter status byte;OBIS 1.8;OBIS 1.29\n");
    }

    // Runs the script with its six arguments; the exit status, or -1.
    int Run(const std::string& password, const std::string& user, const std::string& remote_dir,
            const std::string& url) {
        // The script gets six arguments in order: password, user, remote directory, file, export
        // directory and URL.
        qx_test::Process script(
            "/bin/sh", {QX_UPLOAD_FTP_SCRIPT, password, user, remote_dir, file_.string(), export_.string(), url});
        const std::optional<int> status = script.WaitFor(60s);
        stderr_ = script.Stderr();
        // A timeout, or an end by a signal, gives -1.
        if (!status || !WIFEXITED(*status)) return -1;
        return WEXITSTATUS(*status);
    }

    qx_test::Sandbox sandbox_;
    fs::path export_ = sandbox_.root() / "export dir";
    fs::path file_ = export_ / "E_4711_0815_09-Dec-2024_13-21-05.042.csv";
    fs::path remote_ = sandbox_.root() / "remote";
    std::string stderr_;
};

TEST_F(UploadScriptTest, UploadedFileIsRemoved) {
    const std::string content = qx_test::ReadFile(file_);
    // Credentials with quotes and backslashes must survive curl's config syntax.
    ASSERT_EQ(0, Run("a\"b\\c'd$(x)", "kunde", "/", "file://" + remote_.string())) << stderr_;
    // The remote copy must match the local content byte for byte before the local file is checked
    // as removed.
    EXPECT_EQ(content, qx_test::ReadFile(remote_ / file_.filename()));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(UploadScriptTest, RemoteDirectoryArgumentAndTrailingSlashes) {
    fs::create_directories(remote_ / "eingang");
    // Empty credentials, a remote directory with slashes on both sides and a URL ending in "//"
    // must still place the file in remote/eingang.
    ASSERT_EQ(0, Run("", "", "/eingang/", "file://" + remote_.string() + "//")) << stderr_;
    EXPECT_TRUE(fs::exists(remote_ / "eingang" / file_.filename()));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(UploadScriptTest, FailedUploadKeepsTheFile) {
    // The target directory does not exist, so the upload fails: the exit status must not be 0,
    // stderr must say "file kept" and the file must stay.
    const int status = Run("p", "u", "/", "file://" + (remote_ / "fehlt").string());
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, stderr_.find("file kept")) << stderr_;
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(UploadScriptTest, WrongCallKeepsTheFile) {
    // Only four arguments follow the script path, so it is called wrongly and must exit with 2
    // while keeping the file.
    qx_test::Process script("/bin/sh", {QX_UPLOAD_FTP_SCRIPT, "p", "u", "/", file_.string()});
    const std::optional<int> status = script.WaitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(2, WEXITSTATUS(*status));
    EXPECT_TRUE(fs::exists(file_));
}

}  // namespace
