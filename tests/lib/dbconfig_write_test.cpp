// Writers of the configuration file: exact bytes (golden files), the round
// trip through both writers, and the replacement that never leaves a partial
// file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbconfig_database.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using qx::dbconfig::Database;

// Copies the double's bytes into an integer so NaN payloads and the sign of zero can be checked
// exactly; == on doubles treats every NaN as unequal and -0.0 as equal to 0.0.
uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Picks which of the two save entry points Save calls; most tests loop over both so one set of
// expectations holds for each writer.
enum class Writer { DataServer, Library };

class ConfigWriter : public ::testing::Test {
protected:
    // Clears whatever attach() registered, so one test's attach state never reaches the next test.
    void TearDown() override { QX_ClearAttachState(); }

    // Calls attach() before every save, then hands both writers the same system record and tag
    // array; only the data-server writer also gets the info record. The result is the writer's own
    // code: 0 when written, -1 when the file could not be replaced, -2 when records are missing.
    int Save(Writer writer, const std::string& path, Database& db) {
        db.attach();
        return writer == Writer::DataServer
                   ? QX_SaveConfig2(QX_CONFIG_NAME, path.c_str(), &db.system, db.tags.data(), db.info.get())
                   : VelmoSaveConfig(QX_CONFIG_NAME, path.c_str(), &db.system, db.tags.data());
    }
    // Loads the rich fixture, optionally with another TagDefaultFkt.
    void LoadRich(Database& db, const char* default_fkt = nullptr) {
        std::string text = qx_test::ReadFile(qx_test::DataFile("dbconfig/rich.ini"));
        if (default_fkt != nullptr) {
            // Only the first occurrence is changed, so default_fkt "3" turns it into
            // "TagDefaultFkt=3". The fixture must contain this text: find() would return npos, and
            // replace() throws std::out_of_range for a position beyond the string.
            const std::string key = "TagDefaultFkt=0";
            text.replace(text.find(key), key.size(), std::string("TagDefaultFkt=") + default_fkt);
        }
        // The edited text is written into the sandbox and loaded from there, so the fixture in the
        // data directory stays unchanged.
        const std::string path = Path("rich.ini");
        qx_test::WriteFile(path, text);
        // ASSERT_EQ in a void helper only returns from LoadRich; the calling test goes on running
        // after a failed load.
        ASSERT_EQ(db.load(path.c_str()), 0);
    }
    // Every file a test names resolves under the sandbox root.
    std::string Path(const char* name) const { return (sandbox_.root() / name).string(); }

    qx_test::Sandbox sandbox_;
};

// The fixture's values, as the readers must have taken them.
TEST_F(ConfigWriter, RichFixtureLoadsEveryFieldKind) {
    Database db;
    LoadRich(db);
    EXPECT_STREQ(db.system.bezeichnung, "Anlage Nord");
    EXPECT_STREQ(db.info->PathArchiv, "/data/archiv;/mnt/usb/archiv");
    EXPECT_STREQ(db.system.TagDefaultBez, "Frei");
    EXPECT_EQ(db.system.time_archiv, -1);
    EXPECT_EQ(db.system.refresh, 3);
    EXPECT_EQ(db.info->UserFieldCount, 5);

    const Tags& t = db.tags[1];
    // Compares all 32 raw bytes, so both the leading blanks and the trailing blank padding must
    // survive reading.
    EXPECT_EQ(std::string(t.Bez, 32), "  Kessel 1 Vorlauf              ");
    EXPECT_EQ(t.Status, 0xFFFFFFFFu);
    EXPECT_EQ(Bits(t.Ist), ~uint64_t{0});    // "#QNAN"
    EXPECT_EQ(Bits(t.Dba), ~uint64_t{0});    // the writer's own "-nan"
    EXPECT_EQ(Bits(t.Summe), ~uint64_t{0});  // "1.#QNAN"
    EXPECT_EQ(t.Arch[1], 254);
    EXPECT_EQ(t.Nach, -7);
    EXPECT_EQ(t.Zeiger[0], -2);
    EXPECT_EQ(t.Zeiger[4], -1);
    EXPECT_EQ(t.Hint[1], -1);
    EXPECT_EQ(t.Hint[8], INT32_MIN);
    EXPECT_EQ(t.Hdouble[1], 0.0);
    // EXPECT_EQ above also passes for +0.0; signbit shows the minus sign of "-0" was kept.
    EXPECT_TRUE(std::signbit(t.Hdouble[1]));
    EXPECT_STREQ(t.Text, "   links eingerueckt");
    EXPECT_EQ(t.HLog[0], 0x00);
    EXPECT_EQ(t.HLog[3], 0xAB);
    EXPECT_EQ(t.HLog[63], 0x3B);  // at most 64 pairs are read
    EXPECT_EQ(std::string(db.tags[3].Bez, 9), "Grenzwert");
    EXPECT_STREQ(db.tags[3].Text, "Grenze oben");
    EXPECT_EQ(db.tags[4096].Fkt, 1);
    EXPECT_EQ(db.tags[4096].Ist, 7.5);

    TagAdd* e = nullptr;
    // SumGetAnzEntries returns the entry count and points e at the first entry; tag 2's list holds
    // the addends 1 and 4096.
    ASSERT_EQ(SumGetAnzEntries(2, &e), 2);  // addend 3 removed by "#QNAN"
    EXPECT_EQ(e[0].AddTag, 1);
    EXPECT_EQ(e[0].Factor, 0.25);
    EXPECT_EQ(e[1].AddTag, 4096);
    // Tag 3 has no addend list, which the call reports as -1.
    EXPECT_EQ(SumGetAnzEntries(3, &e), -1);
    EXPECT_EQ(db.info->TagAddCount, 2);
}

// Golden files pin the exact bytes of both writers.
TEST_F(ConfigWriter, GoldenBytes) {
    struct Case {
        Writer writer;
        const char* golden;
    };
    // Each writer is held to its own golden file; the two differ, at least for sum tags (see
    // WritersDifferInSumTagsTwoTwelve).
    for (const Case& c :
         {Case{Writer::DataServer, "dbconfig/rich_datasrv.ini"}, Case{Writer::Library, "dbconfig/rich_library.ini"}}) {
        SCOPED_TRACE(c.golden);
        Database db;
        LoadRich(db);
        const std::string out = Path("out.ini");
        ASSERT_EQ(Save(c.writer, out, db), 0);
        // A byte-for-byte comparison, so any change in number spelling, key order or line ends
        // fails here.
        EXPECT_EQ(qx_test::ReadFile(out), qx_test::ReadFile(qx_test::DataFile(c.golden)));
    }
}

// Checks only configured tags (Fkt != 0), comparing UserFieldRecLen bytes of each tag's user
// record, with a's length used for both sides. It stops at the first difference, reports that
// tag's number and returns false.
bool SameUserValues(Database& a, Database& b) {
    for (int j = 1; j <= QX_N_TAG; ++j) {
        if (a.tags[j].Fkt == 0) continue;
        if (std::memcmp(a.user_record(j), b.user_record(j), static_cast<size_t>(a.info->UserFieldRecLen)) != 0) {
            ADD_FAILURE() << "user fields of tag " << j;
            return false;
        }
    }
    return true;
}

// A text as the file keeps it: up to its NUL, without trailing blanks.
std::string FileText(const char* text, size_t size) {
    // strnlen caps the length at size, so a text with no NUL in range is cut at size bytes; only
    // blanks are stripped, not TABs. Example: "ab  " followed by NUL becomes "ab".
    std::string s(text, strnlen(text, size));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Every byte of the records is equal, except that texts compare as the file
// keeps them (an unconfigured tag's name ends in a NUL and 0xFF bytes before,
// in blanks after the round trip).
bool SameTag(const Tags& a, const Tags& b) {
    // sizeof - 1 leaves out the last byte of each array; the memsets below clear that byte too, so
    // it is never compared.
    if (FileText(a.Bez, sizeof a.Bez - 1) != FileText(b.Bez, sizeof b.Bez - 1)) return false;
    if (FileText(a.Text, sizeof a.Text - 1) != FileText(b.Text, sizeof b.Text - 1)) return false;
    // Works on copies with both text arrays zeroed, so the memcmp covers every other field byte
    // for byte.
    Tags x = a, y = b;
    std::memset(x.Bez, 0, sizeof x.Bez);
    std::memset(y.Bez, 0, sizeof y.Bez);
    std::memset(x.Text, 0, sizeof x.Text);
    std::memset(y.Text, 0, sizeof y.Text);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Writing and reading again restores every field of every configured tag;
// unconfigured tags come back unconfigured.
TEST_F(ConfigWriter, RoundTripRestoresEveryField) {
    // Two defaults times two writers give four runs, each with fresh Database objects.
    for (const char* default_fkt : {"0", "3"}) {
        for (Writer writer : {Writer::DataServer, Writer::Library}) {
            SCOPED_TRACE(std::string("TagDefaultFkt ") + default_fkt +
                         (writer == Writer::DataServer ? " data server" : " library"));
            Database first;
            LoadRich(first, default_fkt);
            const std::string out = Path("roundtrip.ini");
            ASSERT_EQ(Save(writer, out, first), 0);
            Database second;
            ASSERT_EQ(second.load(out.c_str()), 0);

            // The whole VelmoSystem record must come back unchanged, byte for byte.
            EXPECT_EQ(std::memcmp(&first.system, &second.system, sizeof(VelmoSystem)), 0);
            EXPECT_STREQ(first.info->PathArchiv, second.info->PathArchiv);
            EXPECT_EQ(std::memcmp(first.info->UserFieldDsc, second.info->UserFieldDsc, sizeof first.info->UserFieldDsc),
                      0);
            EXPECT_EQ(first.info->UserFieldRecLen, second.info->UserFieldRecLen);
            // Runs from tag 0 to QX_N_TAG inclusive; ASSERT stops the run at the first tag that
            // differs, and the streamed number names it.
            for (int j = 0; j <= QX_N_TAG; ++j) ASSERT_TRUE(SameTag(first.tags[j], second.tags[j])) << "tag " << j;
            ASSERT_EQ(first.info->TagAddCount, second.info->TagAddCount);
            EXPECT_EQ(std::memcmp(first.tag_add.data(), second.tag_add.data(),
                                  sizeof(TagAdd) * static_cast<size_t>(first.info->TagAddCount)),
                      0);
            EXPECT_TRUE(SameUserValues(first, second));
            // The file reproduces itself from the second write on.
            const std::string again = Path("again.ini");
            ASSERT_EQ(Save(writer, again, second), 0);
            // Compared with the first output rather than a golden file, so this holds for both
            // TagDefaultFkt values.
            EXPECT_EQ(qx_test::ReadFile(again), qx_test::ReadFile(out));
            if (std::string(default_fkt) == "3") {
                // Reloaded with default 3, tag 4000 must carry Fkt 3 and its own number in
                // Hint[0].
                EXPECT_EQ(second.tags[4000].Fkt, 3);
                EXPECT_EQ(second.tags[4000].Hint[0], 4000);
            }
        }
    }
}

TEST_F(ConfigWriter, WritersDifferInSumTagsTwoTwelve) {
    Database db;
    LoadRich(db);
    // Tag 2 keeps the two addends it was loaded with; only its function code changes.
    db.tags[2].Fkt = QX_FKT_SUM_ALT;
    for (Writer writer : {Writer::DataServer, Writer::Library}) {
        const std::string out = Path("212.ini");
        ASSERT_EQ(Save(writer, out, db), 0);
        // The search text needs the addend lines right after the function line; only the library
        // writer must produce them.
        const bool has_entries =
            qx_test::ReadFile(out).find("Fkt=212\nTagAdd=1,0.25\nTagAdd=4096,-0.5\n") != std::string::npos;
        EXPECT_EQ(has_entries, writer == Writer::Library);
    }
}

TEST_F(ConfigWriter, LibraryWriterUsesTheAttachedRecordsAndReportsItsSteps) {
    Database db;
    LoadRich(db);
    const std::string a = Path("a.ini");
    const std::string b = Path("b.ini");
    db.attach();
    ::testing::internal::CaptureStdout();
    // With attach state set, null system and tag arguments make VelmoSaveConfig use the attached
    // records. Its step lines on stdout are captured for the check below.
    ASSERT_EQ(VelmoSaveConfig(nullptr, a.c_str(), nullptr, nullptr), 0);
    const std::string moni = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(VelmoSaveConfig(nullptr, b.c_str(), &db.system, db.tags.data()), 0);
    // Writing through explicit pointers must give the same file as writing through the attached
    // records.
    EXPECT_EQ(qx_test::ReadFile(a), qx_test::ReadFile(b));
    EXPECT_EQ(moni,
              "(4-A) TagDefaultFkt: 0\n(4-B) TagDefaultFkt: 0\n(4-C) TagDefaultFkt: 0\n"
              "(4-H) TagDefaultFkt: 0\n(4-O) TagDefaultFkt: 0\n(4-Z) TagDefaultFkt: 0\n");

    // Once the attach state is cleared, null arguments leave nothing to write from: -2 from both
    // writers. For QX_SaveConfig2, a null system or a null tag array alone is enough.
    QX_ClearAttachState();
    EXPECT_EQ(VelmoSaveConfig(nullptr, a.c_str(), nullptr, nullptr), -2);
    EXPECT_EQ(QX_SaveConfig2(nullptr, a.c_str(), nullptr, db.tags.data(), db.info.get()), -2);
    EXPECT_EQ(QX_SaveConfig2(nullptr, a.c_str(), &db.system, nullptr, db.info.get()), -2);
}

// Without user-field area or Info the data server's writer still writes
// the system and the tags.
TEST_F(ConfigWriter, NoUserFieldsWithoutTheirArea) {
    Database db;
    LoadRich(db);
    // Attaches the records with a null user-field area, and QX_SaveConfig2 below gets a null info
    // record.
    QX_SetAttachState(&db.system, db.tags.data(), nullptr, db.info.get(), nullptr, nullptr, nullptr);
    const std::string out = Path("nofields.ini");
    ASSERT_EQ(QX_SaveConfig2(nullptr, out.c_str(), &db.system, db.tags.data(), nullptr), 0);
    const std::string text = qx_test::ReadFile(out);
    EXPECT_EQ(text.find("[UserFields]"), std::string::npos);
    EXPECT_EQ(text.find("TagAdd="), std::string::npos);
    // Path_Archiv is still written, with an empty value, and the tag section still runs up to the
    // last tag.
    EXPECT_NE(text.find("Path_Archiv=\nTagDefaultBez="), std::string::npos);
    EXPECT_NE(text.find("TagNr=4096\n"), std::string::npos);
}

// ---- Replacing the file ------------------------------------------------------

class FileSizeLimit {
public:
    // Saves the current limit, turns off SIGXFSZ, then lowers only the soft limit, which needs no
    // privilege. The destructor restores the limit and the previous signal handler.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    // Holds the limit in force before construction; the destructor sets it back.
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Sorted, so the comparison does not depend on the order in which the directory lists its entries.
std::vector<std::string> DirectoryEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfigWriter, AFailedWriteLeavesTheOldFile) {
    Database db;
    LoadRich(db);
    const fs::path dir = sandbox_.root() / "db";
    fs::create_directories(dir);
    const std::string target = (dir / "ra_vuvuvizi.ini").string();
    const std::string old_content = "[Init]\nTakt=9\n";
    qx_test::WriteFile(target, old_content);

    for (Writer writer : {Writer::DataServer, Writer::Library}) {
        {
            // The inner block ends the limit before the checks and before the next writer; the
            // expected -1 requires the written file to exceed 4096 bytes.
            FileSizeLimit limit(4096);  // the disk is full after 4 KiB
            EXPECT_EQ(Save(writer, target, db), -1);
        }
        EXPECT_EQ(qx_test::ReadFile(target), old_content);
        // The target must be the only entry left: no temporary file remains after the failed save.
        EXPECT_EQ(DirectoryEntries(dir), std::vector<std::string>{"ra_vuvuvizi.ini"}) << "temporary file left behind";
    }
    // Into a directory that does not exist: nothing written, nothing created.
    EXPECT_EQ(Save(Writer::DataServer, (dir / "missing" / "x.ini").string(), db), -1);
    // A save into a missing directory returns -1 and creates no directories.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(ConfigWriter, ReplacementKeepsPermissionsAndFollowsALink) {
    Database db;
    LoadRich(db);
    const fs::path dir = sandbox_.root() / "db";
    fs::create_directories(dir);
    const fs::path real = dir / "real.ini";
    const fs::path link = dir / "link.ini";
    qx_test::WriteFile(real, "old\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The link target is relative, so it resolves to real.ini in the same directory as the link.
    fs::create_symlink("real.ini", link);

    ASSERT_EQ(Save(Writer::DataServer, link.string(), db), 0);
    // The save writes through the link to real.ini; the link is not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(qx_test::ReadFile(real), qx_test::ReadFile(qx_test::DataFile("dbconfig/rich_datasrv.ini")));
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The new content gets the old file's mode 0640, not a mode of its own.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file or extra entry remains next to the two names.
    EXPECT_EQ(DirectoryEntries(dir), (std::vector<std::string>{"link.ini", "real.ini"}));
}

}  // namespace
