// Which lines of a configuration file the load drops: every one is found,
// with its number, and a file the loader takes whole (the data server's own
// write-back of it included) gives no report at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_check.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// The records a load fills; QX_LoadConfig points the attach state at them,
// so the check finds the sum entries the load took.
struct Loaded {
    // The system record the load fills and QX_SaveConfig2 later writes back from, in the
    // write-back test.
    VelmoSystem system{};
    // The check reads what the load took from this record, so it must come from a load of the same
    // file.
    Info info{};
    std::vector<Tags> tags = std::vector<Tags>(QX_TAG_RECORDS);
    std::vector<TagAdd> tag_add = std::vector<TagAdd>(QX_TAGADD_MAX);
    // One block of 1024 bytes per tag record; Load passes the size with the pointer so the loader
    // has its bound.
    std::vector<unsigned char> user_fields = std::vector<unsigned char>(size_t{QX_TAG_RECORDS} * 1024);

    // The records are not cleared between loads: every Check in a test loads into the same
    // vectors.
    void Load(const std::string& path) {
        QX_LoadConfig(path.c_str(), &system, tags.data(), &info, tag_add.data(), user_fields.data(),
                      user_fields.size());
    }
};

// One expected report: the range of file lines first..last and a fragment its reason must contain.
// A range of 0..0 stands for a report on the whole file, such as a missing [Init] or an unreadable
// path.
struct Expected {
    int32_t first;
    int32_t last;
    const char* reason_part;
};

class ConfigCheckTest : public ::testing::Test {
protected:
    // The order matters: the text is written, then loaded so loaded_.info reflects it, and only
    // then is the same file checked against that info.
    datasrv::ConfigCheck Check(const std::string& text) {
        qx_test::WriteFile(file_, text);
        loaded_.Load(file_);
        return datasrv::CheckConfiguration(file_.c_str(), loaded_.info);
    }

    // The size is asserted first so the loop never indexes past the reports. Reports are matched
    // by position, so expected entries must follow the check's own order. In the cases below, line
    // reports come in ascending order and a whole-file 0..0 report comes last.
    static void ExpectDropped(const datasrv::ConfigCheck& check, const std::vector<Expected>& expected) {
        ASSERT_EQ(check.dropped.size(), expected.size()) << Listing(check);
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(Listing(check));
            EXPECT_EQ(check.dropped[i].first, expected[i].first) << "report " << i;
            EXPECT_EQ(check.dropped[i].last, expected[i].last) << "report " << i;
            EXPECT_NE(check.dropped[i].reason.find(expected[i].reason_part), std::string::npos)
                << "report " << i << ": " << check.dropped[i].reason;
        }
    }

    // Renders one report per line as "first-last: reason", e.g. "20-21: ... [Field=Z] ist
    // unbekannt", for failure messages.
    static std::string Listing(const datasrv::ConfigCheck& check) {
        std::string text;
        for (const auto& d : check.dropped)
            text += std::to_string(d.first) + "-" + std::to_string(d.last) + ": " + d.reason + "\n";
        return text;
    }

    // Declared before file_, because members initialise in declaration order and file_ takes its
    // path from the sandbox.
    qx_test::Sandbox sandbox_;
    std::string file_ = sandbox_.path(QX_CONFIG_FILE).string();
    Loaded loaded_;
};

TEST_F(ConfigCheckTest, EveryDroppedLineIsReportedWithItsNumber) {
    const std::string long_path(600, 'p');  // the [Init] buffer holds it
    const std::string long_text(600, 't');  // the buffer of the other sections does not
    const std::string text =
        "# banner\n"          // 1
        "junk before\n"       // 2
        "[Init]\n"            // 3
        "Takt=1\n"            // 4
        "Bogus=3\n"           // 5
        "no key and value\n"  // 6
        "Path_Archiv=" +
        long_path +
        "\n"                                // 7
        "[UserFields]\n"                    // 8
        "Field=A,TEXT,8,FALSE,FALSE,%s\n"   // 9
        "Field=B,BLOB,4,FALSE,FALSE,%d\n"   // 10
        "Field=C,LONG\n"                    // 11
        "Field=D,LONG,4,FALSE,FALSE,%ld\n"  // 12
        "[Field=A]\n"                       // 13
        "Val=5,hello, world\n"              // 14
        "Val=0,zero\n"                      // 15
        "Val=nocomma\n"                     // 16
        "[Field=D]\n"                       // 17
        "Val=4097,1\n"                      // 18
        "Val=7\n"                           // 19
        "[Field=Z]\n"                       // 20
        "Val=1,x\n"                         // 21
        "\n"                                // 22
        "[TagDef]\n"                        // 23
        "TagNr=1\n"                         // 24
        "Fkt=210\n"                         // 25
        "TagAdd=2\n"                        // 26
        "TagAdd=9999\n"                     // 27
        "Hint[10]=1\n"                      // 28
        "TagNr=4097\n"                      // 29
        "Fkt=3\n"                           // 30
        "# **********\n"                    // 31
        "Ist=1\n"                           // 32
        "TagNr=2\n"                         // 33
        "Fkt=3\n"                           // 34
        "TagAdd=1\n"                        // 35
        "Text=" +
        long_text +
        "\n"                                        // 36
        "Hint[9]=4294967295   # the writer's -1\n"  // 37
        "[init]\n"                                  // 38
        "Takt=5\n";                                 // 39
    ExpectDropped(Check(text), {
                                   {2, 2, "vor dem ersten Abschnitt"},
                                   {5, 5, "\"Bogus\""},
                                   {6, 6, "kein Schluessel=Wert"},
                                   {10, 10, "Feldtyp \"BLOB\""},
                                   {11, 11, "sechs Angaben"},
                                   {15, 15, "Tag-Nummer 0 ausserhalb 1..4096"},
                                   {16, 16, "ohne \"Tag-Nummer,\""},
                                   {18, 18, "Tag-Nummer 4097 ausserhalb"},
                                   {19, 19, "ohne \"Tag-Nummer,Wert\""},
                                   {20, 21, "[Field=Z] ist unbekannt"},
                                   {27, 27, "Summenglied 9999 von Tag 1"},
                                   {28, 28, "\"Hint[10]\""},
                                   {29, 32, "Tag-Nummer 4097 ausserhalb 0..4096"},
                                   {35, 35, "Summenglied 1 von Tag 2"},
                                   {36, 36, "laenger als 511 Zeichen"},
                                   {38, 39, "[init] zum zweiten Mal"},
                               });
}

TEST_F(ConfigCheckTest, LinesUpToTheBufferAreWhole) {
    // A line of 511 characters loses only its line feed; one more is cut.
    const auto text_line = [](size_t length) { return "Text=" + std::string(length - 5, 'x') + "\n"; };
    const std::string text = "[Init]\n[TagDef]\nTagNr=1\n" + text_line(510) + text_line(511) + text_line(512) +
                             "Bez=trailing blanks only" + std::string(600, ' ') + "\n";
    ExpectDropped(Check(text), {{6, 6, "laenger als 511 Zeichen"}});
}

TEST_F(ConfigCheckTest, FilesTheLoaderCannotReadAtAll) {
    std::string utf16;
    // Puts a NUL after each ASCII byte, which is that text's little-endian UTF-16 form.
    for (const char c : std::string("[Init]\nTakt=1\n")) utf16 += std::string{c, '\0'};
    const struct {
        const char* name;
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        {"bytes without a line end",
         std::string("\x01\x02\xfe\xff", 4) + std::string(700, 'z'),
         {{1, 1, "laenger als 511"}, {0, 0, "[Init] fehlt"}}},
        {"UTF-16", utf16, {{1, 2, "NUL-Zeichen"}, {0, 0, "[Init] fehlt"}}},
        {"byte order mark",
         "\xEF\xBB\xBF[Init]\nTakt=1\n",
         {{1, 1, "UTF-8-Kennung"}, {2, 2, "vor dem ersten Abschnitt"}, {0, 0, "[Init] fehlt"}}},
        {"comments only", "# my notes\n", {{0, 0, "[Init] fehlt"}}},
        {"no [Init]", "[TagDef]\nTagNr=1\nFkt=3\n", {{0, 0, "[Init] fehlt"}}},
        {"empty", "", {}},
        {"blank lines", "\n  \n\t\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectDropped(Check(c.text), c.expected);
    }
}

// A missing file reports nothing lost, because there was nothing to lose.
TEST_F(ConfigCheckTest, MissingOrUnreadableFile) {
    const datasrv::ConfigCheck missing =
        datasrv::CheckConfiguration(sandbox_.path("/home/kwz/none.ini").c_str(), loaded_.info);
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.lost_anything());

    // A directory in the file's place cannot be read: everything in it would be lost.
    const datasrv::ConfigCheck directory =
        datasrv::CheckConfiguration(sandbox_.path("/home/kwz").c_str(), loaded_.info);
    // The directory exists but cannot be read, so its single report covers the whole file as 0..0.
    EXPECT_TRUE(directory.exists);
    ExpectDropped(directory, {{0, 0, "nicht lesbar"}});
}

// The files the system ships and tests with, and what the data server writes
// back from each, load without losing a line.  (rich.ini holds lines the
// loader skips on purpose; only its write-back is whole.)
TEST_F(ConfigCheckTest, FilesTheLoaderTakesWholeGiveNoReport) {
    // Each fixture is checked as shipped, then saved from the records just loaded, and the saved
    // file is checked again.
    for (const char* fixture : {"datasrv/ra_vuvuvizi.ini", "dbconfig/rich.ini", "dbconfig/rich_datasrv.ini",
                                "dbconfig/rich_library.ini", "calc_system/ra_vuvuvizi.ini"}) {
        SCOPED_TRACE(fixture);
        const std::string original = qx_test::ReadFile(qx_test::DataFile(fixture));
        const datasrv::ConfigCheck check = Check(original);
        EXPECT_TRUE(check.exists);
        // Only the first check of rich.ini is exempt; its write-back must still be whole.
        if (std::string(fixture) != "dbconfig/rich.ini") {
            EXPECT_FALSE(check.lost_anything()) << Listing(check);
        }

        // The save overwrites file_ from loaded_, so the next Check reads what the data server
        // would write; 0 means success.
        ASSERT_EQ(QX_SaveConfig2(QX_CONFIG_NAME, file_.c_str(), &loaded_.system, loaded_.tags.data(), &loaded_.info),
                  0);
        const datasrv::ConfigCheck written = Check(qx_test::ReadFile(file_));
        EXPECT_FALSE(written.lost_anything()) << Listing(written);
    }
    // The demo file lies outside the test data and is checked once, without a write-back. On
    // failure, Listing runs Check again on the same text.
    const std::string demo = qx_test::ReadFile(fs::path(QX_TEST_SOURCE_DIR) / ".." / "tools/demo/ra_vuvuvizi.ini");
    EXPECT_FALSE(Check(demo).lost_anything()) << Listing(Check(demo));
}

TEST_F(ConfigCheckTest, OriginalIsKeptUnderATimeStampedName) {
    // The explicit length 16 keeps the NUL and the 0xff byte: 14 text bytes plus 2, which the kept
    // copy must reproduce exactly.
    const std::string original = std::string("[Init]\nTakt=1\n\x00\xff", 16);
    qx_test::WriteFile(file_, original);
    // A mode other than the default, so the test shows that each copy takes the original's
    // permission bits.
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    // The stamp is formatted in local time, as KeepOriginal is expected to name the copy, so the
    // test holds in any time zone.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    // Preset to -1 so that the later check proves KeepOriginal set error to 0.
    int error = -1;
    const std::string first = datasrv::KeepOriginal(file_, when, error);
    EXPECT_EQ(first, file_ + "." + stamp);
    EXPECT_EQ(error, 0);
    // A second keep in the same second never overwrites the first.
    const std::string second = datasrv::KeepOriginal(file_, when, error);
    // The clash with the first name adds "-2" instead of replacing the first copy.
    EXPECT_EQ(second, file_ + "." + stamp + "-2");
    for (const std::string& kept : {first, second}) {
        EXPECT_EQ(qx_test::ReadFile(kept), original);
        struct stat st {};
        ASSERT_EQ(stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }

    // A missing source yields an empty name and leaves ENOENT in error.
    EXPECT_EQ(datasrv::KeepOriginal(sandbox_.path("/home/kwz/none.ini").string(), when, error), "");
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
