// Settings of the export link: which sections and keys the INI file gives,
// the command line, and noticing a rewrite of the INI file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brol_config.hpp"
#include "sandbox.hpp"

namespace {

using qx_export::FieldText;

// Each test runs in a private IPC namespace with its own sandbox; Ini writes the given content to
// one fixed file name there and returns its path, so a second call rewrites the same file.
class ExportConfigTest : public ::testing::Test {
protected:
    // A private IPC namespace keeps any IPC objects used while the INI file is read apart from
    // those of other processes.
    void SetUp() override { qx_test::EnterPrivateIpcNamespace(); }

    std::string Ini(const std::string& content) {
        const std::filesystem::path file = sandbox_.root() / "qx_BROL_ENERGIE.ini";
        qx_test::WriteFile(file, content);
        return file.string();
    }

    qx_test::Sandbox sandbox_;
};

// Sections match by a case-insensitive name prefix, so "common" and "CommonFtp" are read but
// "Other" and "Xcommon" are not; keys match together with their '=', so FTPUSERNAME cannot set
// FtpUser.
TEST_F(ExportConfigTest, ReadsEveryCommonSectionByKeyPrefix) {
    // Blanks around '=' and a trailing "# comment" are dropped, while quotes and $( ) in the
    // password are stored as they stand.
    const std::string ini =
        Ini("[Other]\n"
            "FILENAME=wrong.csv\n"
            "[common]\n"
            "filename = E_%s_%s_%s.csv\n"
            "FilePath=/data/export   # comment\n"
            "ftpport=2121\n"
            "FTPPATH=/in\n"
            "[CommonFtp]\n"
            "FTPUSER=kunde\n"
            "FTPUSERNAME=wrong\n"
            "FTPPASSWORD=a'b$(touch x)\n"
            "FTPSCRIPT=/usr/local/bin/upload.sh\n"
            "FTPURL=ftp://server/eingang\n"
            "[Xcommon]\n"
            "FTPUSER=wrong\n");
    // Value-initialized, so Debug starts at 0, and the file never sets it.
    BROLData data{};
    ASSERT_EQ(0, ReadKonfi(ini.c_str(), &data));
    EXPECT_EQ("E_%s_%s_%s.csv", FieldText(data.Filename));
    EXPECT_EQ("/data/export", FieldText(data.Filepath));
    EXPECT_EQ(2121, data.FtpPort);
    EXPECT_EQ("/in", FieldText(data.FtpPath));
    EXPECT_EQ("kunde", FieldText(data.FtpUser)) << "a key matches with its '='";
    EXPECT_EQ("a'b$(touch x)", FieldText(data.FtpPassword));
    EXPECT_EQ("/usr/local/bin/upload.sh", FieldText(data.FtpScript));
    EXPECT_EQ("ftp://server/eingang", FieldText(data.FtpUrl));
    EXPECT_EQ(0, data.Debug);
}

TEST_F(ExportConfigTest, MissingKeysKeepTheirValuesAndLongValuesAreCut) {
    BROLData data{};
    // The first read fills FtpUrl and FtpPort; the second file lacks both keys, so both must still
    // hold the values from the first read.
    ASSERT_EQ(0, ReadKonfi(Ini("[Common]\nFTPUSER=erst\nFTPURL=ftp://a\nFTPPORT=21\n").c_str(), &data));
    const std::string long_user(60, 'u');
    const std::string long_path(300, 'p');
    ASSERT_EQ(0, ReadKonfi(Ini("[Common]\nFTPUSER=" + long_user + "\nFILEPATH=" + long_path + "\n").c_str(), &data));
    // Too-long values are cut, to 39 characters for the user and 249 for the path.
    EXPECT_EQ(long_user.substr(0, 39), FieldText(data.FtpUser));
    EXPECT_EQ(long_path.substr(0, 249), FieldText(data.Filepath));
    EXPECT_EQ("ftp://a", FieldText(data.FtpUrl)) << "a key that is gone leaves its field";
    EXPECT_EQ(21, data.FtpPort);
}

// A missing file makes ReadKonfi return -1 and leaves the preset field untouched.
TEST_F(ExportConfigTest, MissingFileLeavesTheSettings) {
    BROLData data{};
    std::snprintf(data.FtpUser, sizeof data.FtpUser, "%s", "bleibt");
    EXPECT_EQ(-1, ReadKonfi((sandbox_.root() / "fehlt.ini").c_str(), &data));
    EXPECT_EQ("bleibt", FieldText(data.FtpUser));
}

// -d or -D sets debug but -DF=1 does not; an argument beginning with '-' is never taken as the
// file, and neither is the one-character "x", so the default file name stays.
TEST(ExportCommandLine, LastLongPlainArgumentNamesTheIniFile) {
    struct Case {
        std::vector<std::string> args;
        std::string ini;
        bool debug;
    };
    const Case cases[] = {
        {{}, "./qx_BROL_ENERGIE.ini", false},
        {{"a.ini"}, "a.ini", false},
        {{"a.ini", "-D", "/etc/b.ini"}, "/etc/b.ini", true},
        {{"-d", "x"}, "./qx_BROL_ENERGIE.ini", true},
        {{"-DF=1", "-other.ini"}, "./qx_BROL_ENERGIE.ini", false},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name; storage owns the strings, so the char pointers stay valid
        // while ParseCommandLine runs.
        std::vector<std::string> storage{"qx_lnk_BROL_ENERGIE"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        const qx_export::CommandLine line = qx_export::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(c.ini, line.ini_file) << ::testing::PrintToString(c.args);
        EXPECT_EQ(c.debug, line.debug) << ::testing::PrintToString(c.args);
    }
}

TEST_F(ExportConfigTest, RewriteWithinOneSecondIsNoticed) {
    const std::string ini = Ini("[Common]\nFTPUSER=a\n");
    // Two stamps of an unchanged file must be equal.
    const qx_export::FileStamp first = qx_export::StampOf(ini.c_str());
    EXPECT_EQ(first, qx_export::StampOf(ini.c_str()));
    // Same length, same second: only the finer stamps or the inode tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Ini("[Common]\nFTPUSER=b\n");
    // The rewrite keeps the length and falls into the same second, yet the stamp must differ.
    EXPECT_NE(first, qx_export::StampOf(ini.c_str()));
    std::filesystem::remove(ini);
    // Once the file is removed, StampOf returns a default-constructed FileStamp.
    EXPECT_EQ(qx_export::FileStamp{}, qx_export::StampOf(ini.c_str()));
}

}  // namespace
