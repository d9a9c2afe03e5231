// The link frame: raw-value writes with their expiry and range rules, slot
// texts, and the two file helpers of link programs.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "attach_fixture.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

// Checks the raw-value table of a local database through SetRoh and InfoRoh, then uptime and the
// two file writers of link programs. Each test builds its own LocalDatabase or Sandbox, so no
// state carries from one case to the next. SetRoh stores value, status and write time in the slot
// and sets the expiry to write time plus validity, or to QX_VALID_FOREVER when validity is zero or
// negative. Both calls leave slots outside the link range unchanged, byte for byte. The file
// writers are checked by reading the file back and matching it against one pattern.
TEST(LinkFrameTest, SetRohWritesValueStatusAndExpiry) {
    qx_test::LocalDatabase db;
    struct Case {
        int32_t validity;
        bool forever;
    };
    // Worked case: a write at second 1000 with validity 60 expects ValidUntil 1060. Validity 1
    // expects 1001, and validity 0 or -5 expects the forever marker.
    for (const Case c : {Case{60, false}, Case{1, false}, Case{0, true}, Case{-5, true}}) {
        // The clock is read before and after the call, so the stored write time must lie between
        // the two even if a second ticks over in between.
        const auto before = static_cast<uint32_t>(std::time(nullptr));
        SetRoh(&db.system(), db.roh(), c.validity, 7, 21.5, 0x40u);
        const auto after = static_cast<uint32_t>(std::time(nullptr));
        const Rohwerte& slot = db.roh()[7];
        EXPECT_EQ(slot.Ist, 21.5);
        EXPECT_EQ(slot.Status, 0x40u);
        EXPECT_GE(slot.WriteTime, before);
        EXPECT_LE(slot.WriteTime, after);
        if (c.forever) EXPECT_EQ(slot.ValidUntil, QX_VALID_FOREVER) << "validity " << c.validity;
        else EXPECT_EQ(slot.ValidUntil, slot.WriteTime + static_cast<uint32_t>(c.validity));
    }
}

TEST(LinkFrameTest, SlotsOutsideTheLinkRangeStayUntouched) {
    qx_test::LocalDatabase db;
    const int32_t n_roh = db.system().n_roh;
    // The table holds n_roh + 1 slots; the last valid link slot is n_roh - 1.
    for (const int32_t index : {0, n_roh, -1}) {
        Rohwerte before{};
        // Index -1 has no slot to copy, so only non-negative indexes are snapshotted and compared.
        if (index >= 0) std::memcpy(&before, &db.roh()[index], sizeof before);
        // Value 1.0 differs from a fresh slot, so any write would show in the comparison.
        SetRoh(&db.system(), db.roh(), 0, index, 1.0, 0);
        InfoRoh(&db.system(), db.roh(), index, "kWh");
        if (index >= 0) {
            // Slot 0 and slot n_roh are both refused, so the link range exercised here is 1 to
            // n_roh - 1. The comparison covers Info too, so a stray InfoRoh write would also fail
            // it.
            EXPECT_EQ(std::memcmp(&before, &db.roh()[index], sizeof before), 0) << "slot " << index;
        }
    }
    SetRoh(&db.system(), db.roh(), 0, n_roh - 1, 3.0, 0);
    EXPECT_EQ(db.roh()[n_roh - 1].Ist, 3.0);
    SetRoh(nullptr, db.roh(), 0, 1, 1.0, 0);  // no system record: nothing to check against
}

TEST(LinkFrameTest, InfoRohKeepsFifteenCharactersAndClearsTheRest) {
    qx_test::LocalDatabase db;
    std::memset(db.roh()[3].Info, 'x', sizeof db.roh()[3].Info);
    InfoRoh(&db.system(), db.roh(), 3, "12345678901234567890");
    // Twenty characters go in: the first 15 are kept and the sixteenth byte becomes NUL.
    EXPECT_EQ(std::string(db.roh()[3].Info, 16), std::string("123456789012345\0", 16));
    InfoRoh(&db.system(), db.roh(), 3, "m3");
    // The shorter text clears every byte after it, so none of the earlier digits or x's stay
    // behind.
    EXPECT_EQ(std::string(db.roh()[3].Info, 16), std::string("m3").append(14, '\0'));
    InfoRoh(&db.system(), db.roh(), 3, nullptr);
    // A null text leaves the stored text as it was.
    EXPECT_STREQ(db.roh()[3].Info, "m3");
}

TEST(LinkFrameTest, UptimeCountsFromTheSystemStart) { EXPECT_GT(uptime(), 0); }

TEST(LinkFrameTest, FileHelpersAppendStampedAndPlainText) {
    qx_test::Sandbox sandbox;
    const std::string file = (sandbox.root() / "moni.txt").string();

    testing::internal::CaptureStdout();
    EXPECT_EQ(fnameprint_moni(file.c_str(), "Zaehler %d: %s", 4, "ok"), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fnameprintf(file.c_str(), "plain %s", "text"), 0);
    EXPECT_EQ(fnameprintf(file.c_str(), "%s", std::string(600, 'a').c_str()), 0);

    const std::string content = qx_test::ReadFile(file);
    std::smatch match;
    // The monitor writer puts an eight-digit stamp and a time before its text and ends it with a
    // line feed. fnameprintf adds neither, so the plain text and the run of a's follow directly.
    ASSERT_TRUE(std::regex_match(content, match, std::regex(R"((\d{8};\d\d:\d\d:\d\d;Zaehler 4: ok\n)plain text(a*))")))
        << content;
    EXPECT_EQ(printed, match[1].str()) << "the monitor line is the file's line";
    EXPECT_EQ(match[2].length(), 511) << "texts are cut at 511 characters";

    testing::internal::CaptureStdout();
    EXPECT_EQ(fnameprint_moni("", "nothing %d", 1), 0);
    EXPECT_EQ(fnameprint_moni(nullptr, "nothing %d", 1), 0);
    // An empty name, a null name and a path inside a missing directory all return 0.
    EXPECT_EQ(fnameprint_moni((sandbox.root() / "no/such/dir/f").c_str(), "skipped"), 0);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet.find("nothing"), std::string::npos) << "no file name, no output";
}

}  // namespace
