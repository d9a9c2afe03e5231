// The forwarding cycle on records of the test's own (attach state pointed at
// them), archive files written directly into a sandbox and a scripted server
// on loopback: slot ranges, blocks, "LastDate", tag numbering, status and
// current values, refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arc_fake_server.hpp"
#include "arc_forward.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using arc_test::FakeServer;
using arc_test::Reply;

// Runs DoArchiv cycles on records the fixture owns and points at through QX_SetAttachState, with
// archive files written by WriteRows into a sandbox and one or more FakeServers on loopback. Each
// test writes rows, writes the ini file with Ini and Server, runs Cycle, then checks several
// results: the returned bits, the frames each server recorded (read through Sent and
// arc_test::Parse), the LastDate stored in the server's section, and counts of texts in the
// captured output. kInter is the archive interval in seconds, so slots lie 15 minutes apart.
// WriteRows has to come before a cycle that should find an archive, because it also sets
// Info::TimeLastArchiv to the newest slot.
constexpr int kInter = 900;

// A day number on a scale where one day is 1.0, as the kInter/86400 step and the minute arithmetic
// in WriteRows assume; every test uses March 2024.
double At(int day, int hour, int min) { return TimeToJul(time_velmo{2024, 3, day, hour, min, 0}); }

// Renders a time as dd.hh:mm, for example 15.09:30, the form Sent and the refusing callbacks
// compare against.
std::string Clock(double jul) {
    time_velmo tv{};
    JulToTime(jul, &tv);
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d:%02d", tv.day, tv.hour, tv.min);
    return text;
}

class ArcForwardTest : public ::testing::Test {
protected:
    // Builds a private IPC namespace, the archive directory in the sandbox, and one long user
    // field FERN of 4 bytes per tag record. TimeLastArchiv starts as the empty value, so no
    // archive slot exists until WriteRows runs.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        sys_.inter = kInter;
        sys_.n_tag = QX_N_TAG;
        const std::string dir = (sandbox_.root() / "archiv").string();
        std::filesystem::create_directories(dir);
        std::snprintf(sys_.dir_archiv, sizeof sys_.dir_archiv, "%s", dir.c_str());
        tags_.assign(QX_TAG_RECORDS, Tags{});
        info_ = std::make_unique<Info>();
        info_->UserFieldCount = 1;
        info_->UserFieldRecLen = 4;
        UserFieldDSC& field = info_->UserFieldDsc[0];
        std::strcpy(field.FieldName, "FERN");
        field.FieldType = UF_LONG;
        field.FieldLength = 4;
        std::strcpy(field.FormatString, "%ld");
        info_->TimeLastArchiv = GetNan();
        // One zeroed 4-byte user-field record per tag record; the user-field test fills the
        // records of tags 5 to 7 at offset tag*4.
        user_fields_.assign(size_t(QX_TAG_RECORDS) * 4, 0);
        QX_SetAttachState(&sys_, tags_.data(), nullptr, info_.get(), nullptr, nullptr, user_fields_.data());
        // Archived tags: 5 with status words, 6 without; 7 has no function.
        Archived(5, ARCH_WITH_STATUS, 50.0, 0x4000);
        Archived(6, 1, 60.0, 0);
        // Tag 7 gets an archive flag but no Fkt: frames numbered by TAGOffset carry only tags 5
        // and 6, while the user-field numbering still lists tag 7.
        tags_[7].Arch[ARCH_INTERVAL] = 1;
        state_.ini_file = sandbox_.path("/home/kwz/qx_arc_clt.ini").string();
    }
    void TearDown() override {
        state_.CloseAll();
        QX_ClearAttachState();
    }

    // Marks a tag as archived (Fkt 3) with its archive flag, current value and status word;
    // ARCH_WITH_STATUS puts tag 5 into the status frames, while flag 1 keeps tag 6 out of them.
    void Archived(int tag, uint8_t arch, double ist, uint32_t status) {
        tags_[size_t(tag)].Fkt = 3;
        tags_[size_t(tag)].Arch[ARCH_INTERVAL] = arch;
        tags_[size_t(tag)].Ist = ist;
        tags_[size_t(tag)].Status = status;
    }

    // Rows for tags 5, 6 and 7 at each slot from..to; a value of tag 5 is
    // its slot's minute of the day, tag 6 the negative, tag 7 one more.
    void WriteRows(double from, double to, double skip_tag6_at = -1) {
        QXDB values{};
        QXDB status{};
        const int32_t nrs[3] = {5, 6, 7};
        // Steps one interval as a fraction of a day; the 1e-6 margin keeps the last slot despite
        // the rounding that accumulates over the additions.
        for (double t = from; t <= to + 1e-6; t += double(kInter) / 86400) {
            // Minute of the day from the day fraction; for example 09:30 is about 0.3958 days,
            // times 1440 and rounded gives 570.
            const double minute = std::round((t - std::floor(t)) * 1440);
            double row[3] = {minute, -minute, minute + 1};
            if (std::fabs(t - skip_tag6_at) < 1e-6) row[1] = GetNan();
            // Tag 5's status word is its slot's minute, so a status frame can be traced back to
            // its slot; tags 6 and 7 get fixed words 1 and 2.
            const uint32_t words[3] = {uint32_t(minute), 1, 2};
            WriteArchivQX2(&values, t, 3, &sys_, nrs, row);
            WriteArchivStatusQX2(&status, t, 3, &sys_, nrs, words);
        }
        // Both archive files are closed before any cycle reads them; TimeLastArchiv then names the
        // newest written slot, which DoArchiv works back from.
        QXDBClose2(&values, 0);
        QXDBClose2(&status, 0);
        info_->TimeLastArchiv = to;
    }

    void Ini(const std::string& application, const std::string& servers) {
        qx_test::WriteFile(state_.ini_file, "[APPLIKATION]\n" + application + "\n" + servers);
    }
    // One server section whose Login line points at the fake server's loopback port as user kwz;
    // more adds keys such as TAGOffset, LastDate or UserfeldTAG.
    std::string Server(const std::string& name, const FakeServer& s, const std::string& more) {
        return "[" + name + "]\nLogin=127.0.0.1," + std::to_string(s.port()) + ",kwz,geheim\n" + more + "\n";
    }
    // Returns the server section's LastDate, or none when no cycle has stored one, which the
    // refused-login test relies on.
    std::string LastDate(const char* section) {
        char value[64];
        GetPrivateProfileString(section, "LastDate", "none", value, sizeof value, state_.ini_file.c_str());
        return value;
    }

    // One cycle with the monitor output (and the log texts, no log queue
    // being open) captured.
    int Cycle() {
        testing::internal::CaptureStdout();
        const int rc = DoArchiv(&state_, &sys_, tags_.data());
        output_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Counts every occurrence, overlapping ones included, because the search resumes one character
    // after each hit.
    int Count(const std::string& text) const {
        int n = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
        return n;
    }

    // "code@dd.hh:mm" of each recorded frame.
    static std::vector<std::string> Sent(const FakeServer& server) {
        std::vector<std::string> out;
        for (const auto& bytes : server.frames()) {
            const arc::Frame f = arc_test::Parse(bytes);
            // Function codes 1 and 2, archive values and status, carry their slot time; codes 3
            // and 4, current values and status, show as now.
            out.push_back(std::to_string(f.header.function) + "@" +
                          (f.header.function <= 2 ? Clock(f.time) : std::string("now")));
        }
        return out;
    }

    qx_test::Sandbox sandbox_;
    VelmoSystem sys_{};
    std::vector<Tags> tags_;
    std::unique_ptr<Info> info_;
    std::vector<unsigned char> user_fields_;
    ArcState state_;
    std::string output_;
};

// Rows 08:00 to 10:15 give ten slots, but the cycle starts at 09:30, 45 minutes before the newest
// slot. So four archive frames go out, followed by one current-value frame and one current-status
// frame because of Ist=1.
TEST_F(ArcForwardTest, NewestSlotAt1015SendsFourSlotsThenCurrentValuesOnly) {
    FakeServer server;
    WriteRows(At(15, 8, 0), At(15, 10, 15));
    Ini("Wait=-1\nIst=1", Server("Zentrale", server, "TAGOffset=1000"));
    EXPECT_EQ(Cycle(), kBitArchiv | kBitIst | kBitIstStatus) << output_;
    const std::vector<std::string> want = {"1@15.09:30", "1@15.09:45", "1@15.10:00", "1@15.10:15", "3@now", "4@now"};
    EXPECT_EQ(Sent(server), want);
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 10, 15)));
    EXPECT_EQ(Count("Blockgroe\xEF\xBF\xBD"
                    "e 10, BlockAnzahl: 1, Anzahl Werte 4 \n"),
              1)
        << output_;
    EXPECT_EQ(Count("Send-Archiv von 2024.03.15 09:30:00 bis 2024.03.15 10:15:00"), 1) << output_;

    // The values of a row: the tags with their server numbers.
    const auto frames = server.frames();
    // The first row is 09:30: tag 5 holds minute 570 and tag 6 holds -570, numbered 1005 and 1006
    // through TAGOffset=1000, while tag 7 without Fkt is absent.
    const arc::Frame first = arc_test::Parse(frames[0]);
    ASSERT_EQ(first.n, 2);
    EXPECT_EQ(first.TagAt(0), 1005);
    EXPECT_EQ(first.TagAt(1), 1006);
    EXPECT_EQ(first.ValueAt(0), 570.0);
    EXPECT_EQ(first.ValueAt(1), -570.0);
    EXPECT_EQ(first.interval, kInter);
    const arc::Frame ist = arc_test::Parse(frames[4]);
    EXPECT_EQ(ist.ValueAt(0), 50.0);
    EXPECT_EQ(arc_test::Parse(frames[5]).StatusAt(0), 0x4000u);

    // Same newest slot: nothing from the archive, only the current values.
    EXPECT_EQ(Cycle(), kBitIst2 | kBitIstStatus2) << output_;
    // Eight frames: the six from the first cycle plus this cycle's two current-value frames, sent
    // on the same socket.
    EXPECT_EQ(Sent(server).size(), 8u);
    EXPECT_EQ(Sent(server)[6], "3@now");
    EXPECT_EQ(server.connections(), 1) << "the connection survives the cycle";
}

// Five slots from 09:00 to 10:00, with Delta=3600 reaching back to 09:00 and tag 6 empty at 09:30.
// AnzIntervall=2 and Status=1 send values and status block by block, as the interleaved codes in
// want show.
TEST_F(ArcForwardTest, BlocksOfTwoOverFiveSlotsAndStatusOfMarkedTags) {
    FakeServer server;
    WriteRows(At(15, 9, 0), At(15, 10, 0), At(15, 9, 30));
    Ini("Wait=-1\nAnzIntervall=2\nStatus=1\nDelta=3600", Server("Zentrale", server, "TAGOffset=0"));
    EXPECT_EQ(Cycle(), kBitArchiv | kBitArchivStatus) << output_;
    EXPECT_EQ(Count("Blockgroe\xEF\xBF\xBD"
                    "e 2, BlockAnzahl: 3, Anzahl Werte 5 "),
              1)
        << output_;
    EXPECT_EQ(Count("Archiv-Werte: 3;  Archiv-TAGs: 2"), 1) << output_;
    EXPECT_EQ(Count("Archiv-Werte: 2;  Archiv-TAGs: 2"), 1) << output_;
    EXPECT_EQ(Count("Archiv-Werte: 0;  Archiv-TAGs: 2"), 1) << output_;
    EXPECT_EQ(Count("Status-Werte= 3 Status-TAGs = 1"), 1) << output_;
    const std::vector<std::string> want = {"1@15.09:00", "1@15.09:15", "1@15.09:30", "2@15.09:00", "2@15.09:15",
                                           "2@15.09:30", "1@15.09:45", "1@15.10:00", "2@15.09:45", "2@15.10:00"};
    EXPECT_EQ(Sent(server), want);
    const auto frames = server.frames();
    // The empty slot of tag 6 travels as the empty value.
    const arc::Frame gap = arc_test::Parse(frames[2]);
    EXPECT_EQ(gap.ValueAt(0), 570.0);
    EXPECT_TRUE(std::isnan(gap.ValueAt(1)));
    // Status frames name only the tags archived with their status.
    const arc::Frame st = arc_test::Parse(frames[3]);
    ASSERT_EQ(st.n, 1);
    EXPECT_EQ(st.TagAt(0), 5);
    // 540 is 09:00 as a minute of the day, the status word WriteRows gave tag 5 in its first slot;
    // TAGOffset=0 keeps the number 5.
    EXPECT_EQ(st.StatusAt(0), 540u);
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 10, 0)));
}

// Tags 5, 6 and 7 get field values 77, 0 and 78; UserfeldTAG=fern selects the field FERN, so the
// frames carry those values as tag numbers.
TEST_F(ArcForwardTest, UserFieldNumbersTheTags) {
    FakeServer server;
    WriteRows(At(15, 10, 0), At(15, 10, 15));
    int32_t v77 = 77, v0 = 0, v78 = 78;
    std::memcpy(&user_fields_[5 * 4], &v77, 4);
    std::memcpy(&user_fields_[6 * 4], &v0, 4);
    std::memcpy(&user_fields_[7 * 4], &v78, 4);
    Ini("Wait=-1", Server("Zentrale", server, "UserfeldTAG=fern"));
    EXPECT_GT(Cycle(), 0) << output_;
    // Delta reaches back to 09:30: the two slots before the first row go as
    // empty values, then 10:00 and 10:15.
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(std::isnan(arc_test::Parse(frames[0]).ValueAt(0)));
    // frames[2] is the 10:00 row, whose tag 5 value is 600, that is 10*60.
    const arc::Frame f = arc_test::Parse(frames[2]);
    ASSERT_EQ(f.n, 2) << "tag 6 has 0 and is not sent";
    EXPECT_EQ(f.TagAt(0), 77);
    EXPECT_EQ(f.TagAt(1), 78);
    EXPECT_EQ(f.ValueAt(0), 600.0);

    // Tag 7 is listed by the field whether it has a function or not.
    EXPECT_EQ(f.TagAt(1), 78);

    // An unknown field, or none named, lists nothing and sends nothing.
    for (const char* more : {"UserfeldTAG=FEHLT", ""}) {
        FakeServer idle;
        Ini("Wait=-1", Server("Zentrale", idle, more));
        // A cycle that sends nothing returns 0, and the idle server records no frame.
        EXPECT_EQ(Cycle(), 0) << more;
        EXPECT_TRUE(idle.frames().empty()) << more;
    }
}

// Delta=9900 seconds, 2 h 45 min, reaches from 10:00 back to 07:15 and covers all twelve slots;
// frame index 10 is the eleventh row, 09:45.
TEST_F(ArcForwardTest, LastDateMovesEveryTenthRowAndARefusedRowIsSentAgain) {
    // 12 slots in one block of 20; the server refuses the eleventh row once.
    FakeServer server(
        [](int index, const std::vector<uint8_t>&) { return index == 10 ? Reply::Result(-1) : Reply::Result(0); });
    WriteRows(At(15, 7, 15), At(15, 10, 0));
    Ini("Wait=-1\nAnzIntervall=20\nDelta=9900\nIst=1", Server("Zentrale", server, "TAGOffset=0"));
    // The refused row makes the archive bit negative, and LastDate holds the tenth row, 07:15 plus
    // nine intervals, which is 09:30.
    EXPECT_EQ(Cycle(), -kBitArchiv) << output_;
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 9, 30))) << "the tenth row";
    EXPECT_EQ(Count("Archiv-Werte nicht geschrieben"), 1) << output_;
    EXPECT_EQ(Count("ARCHIV-CLIENT-OK   : nOk = 0004,  2024.03.15 09:30:00"), 1) << output_;
    EXPECT_EQ(Count("Send-Archiv von 2024.03.15 07:15:00 bis 2024.03.15 09:45:00"), 1) << output_;
    EXPECT_EQ(server.frames().size(), 11u) << "no current values after a failed block";

    // The second cycle starts after 09:30: it sends 09:45 again, reaches 10:00, and only then
    // sends the current values.
    EXPECT_EQ(Cycle(), kBitArchiv | kBitIst | kBitIstStatus) << output_;
    const std::vector<std::string> sent = Sent(server);
    const std::vector<std::string> again(sent.begin() + 11, sent.end());
    const std::vector<std::string> want = {"1@15.09:45", "1@15.10:00", "3@now", "4@now"};
    EXPECT_EQ(again, want);
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 10, 0)));
}

TEST_F(ArcForwardTest, RefusedStatusWordsSendTheBlockAgain) {
    // Blocks of 2 over 09:15..10:15; the status words of 10:00, in the
    // second block, are refused once.
    auto refused = std::make_shared<std::atomic<int>>(0);
    // The shared counter outlives the copies of the callback; the post-increment lets only the
    // first status frame of 10:00 see 0 and be refused.
    FakeServer server([refused](int, const std::vector<uint8_t>& bytes) {
        const arc::Frame f = arc_test::Parse(bytes);
        const bool refuse =
            f.header.function == arc::kArchiveStatus && Clock(f.time) == "15.10:00" && (*refused)++ == 0;
        return Reply::Result(refuse ? -1 : 0);
    });
    WriteRows(At(15, 9, 0), At(15, 10, 15));
    Ini("Wait=-1\nAnzIntervall=2\nStatus=1\nDelta=3600", Server("Zentrale", server, "TAGOffset=0"));
    EXPECT_EQ(Cycle(), -kBitArchivStatus) << output_;
    EXPECT_EQ(Count("Status-Werte nicht geschrieben"), 1) << output_;
    // LastDate falls back to 09:45, so the next cycle sends the values and status of 10:00 and
    // 10:15 again.
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 9, 45))) << "back to before the block";
    const size_t first = server.frames().size();
    EXPECT_EQ(Cycle(), kBitArchiv | kBitArchivStatus) << output_;
    const std::vector<std::string> sent = Sent(server);
    const std::vector<std::string> again(sent.begin() + long(first), sent.end());
    const std::vector<std::string> want = {"1@15.10:00", "1@15.10:15", "2@15.10:00", "2@15.10:15"};
    EXPECT_EQ(again, want);
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 10, 15)));
}

// A stored LastDate two days after the newest slot is set back to 10:15, nothing is sent, and the
// cycle returns 0.
TEST_F(ArcForwardTest, FutureLastDateIsPulledBackToTheNewestSlot) {
    FakeServer server;
    WriteRows(At(15, 9, 0), At(15, 10, 15));
    Ini("Wait=-1", Server("Zentrale", server, "TAGOffset=0\nLastDate=" + FormatLastDate(At(17, 10, 15))));
    EXPECT_EQ(Cycle(), 0) << output_;
    EXPECT_TRUE(server.frames().empty());
    EXPECT_EQ(LastDate("Zentrale"), FormatLastDate(At(15, 10, 15)));
}

TEST_F(ArcForwardTest, ArchivFaktorLagsBehindTheNewestSlot) {
    FakeServer server;
    WriteRows(At(15, 9, 0), At(15, 10, 15));
    // With a factor of 2 the range ends two intervals before the newest slot, 10:15 minus 30
    // minutes gives 09:45, and Delta=900 reaches one interval further back to 09:30.
    state_.lArchivFaktor = 2;
    Ini("Wait=-1\nDelta=900", Server("Zentrale", server, "TAGOffset=0"));
    EXPECT_GT(Cycle(), 0) << output_;
    const std::vector<std::string> want = {"1@15.09:30", "1@15.09:45"};
    EXPECT_EQ(Sent(server), want);
}

TEST_F(ArcForwardTest, OneOffRangeLeavesLastDateAlone) {
    FakeServer server;
    WriteRows(At(15, 5, 0), At(15, 10, 15));
    Ini("Wait=-1\nIst=1", Server("Zentrale", server, "TAGOffset=0\nLastDate=45000.0"));
    state_.one_off = true;
    state_.from = At(15, 6, 0);
    state_.to = At(15, 7, 0) + 60.0 / 86400;  // rounded down to the interval
    // The one-off run sends five slots from 06:00 to 07:00 and returns only the archive bit
    // despite Ist=1; the stored LastDate stays as written.
    EXPECT_EQ(Cycle(), kBitArchiv) << output_;
    const std::vector<std::string> want = {"1@15.06:00", "1@15.06:15", "1@15.06:30", "1@15.06:45", "1@15.07:00"};
    EXPECT_EQ(Sent(server), want);
    EXPECT_EQ(LastDate("Zentrale"), "45000.0");
}

// A server that answers ERROR Login fails the login for archive forwarding; no LastDate is ever
// written, so the default none comes back.
TEST_F(ArcForwardTest, RefusedLoginAndUnreachableServer) {
    FakeServer refusing({}, "ERROR Login");
    WriteRows(At(15, 10, 0), At(15, 10, 15));
    Ini("Wait=-1", Server("Zentrale", refusing, "TAGOffset=0"));
    EXPECT_EQ(Cycle(), -kBitLoginArchiv) << output_;
    EXPECT_EQ(Count("Zyklische Serveranmeldung (127.0.0.1) nicht erfolgt"), 1) << output_;
    EXPECT_EQ(LastDate("Zentrale"), "none");

    // With Zyklus=0 only current values are forwarded, so the same refusal shows under the
    // current-value login bit instead.
    Ini("Wait=-1\nIst=1\nZyklus=0", Server("Zentrale", refusing, "TAGOffset=0"));
    EXPECT_EQ(Cycle(), -kBitLoginIst) << output_;
    EXPECT_EQ(Count("Serveranmeldung (127.0.0.1) fuer Istwerte nicht erfolgt"), 1) << output_;
}

// Zyklus=0 limits the cycle to current values: each server gets one values frame and one status
// frame with its own offset, 105 and 205 for tag 5.
TEST_F(ArcForwardTest, EachServerGetsItsOwnConnectionAndCurrentValues) {
    FakeServer a;
    FakeServer b;
    WriteRows(At(15, 10, 0), At(15, 10, 15));
    Ini("Wait=-1\nIst=1\nZyklus=0", Server("A", a, "TAGOffset=100") + Server("B", b, "TAGOffset=200"));
    EXPECT_EQ(Cycle(), kBitIst2 | kBitIstStatus2) << output_;
    ASSERT_EQ(a.frames().size(), 2u);
    ASSERT_EQ(b.frames().size(), 2u);
    EXPECT_EQ(arc_test::Parse(a.frames()[0]).TagAt(0), 105);
    EXPECT_EQ(arc_test::Parse(b.frames()[0]).TagAt(0), 205);
    // Once per archive interval: the same newest slot sends nothing more.
    EXPECT_EQ(Cycle(), 0) << output_;
    EXPECT_EQ(a.frames().size() + b.frames().size(), 4u);

    // Archive forwarding keeps the two apart as well.
    Ini("Wait=-1", Server("A", a, "TAGOffset=100") + Server("B", b, "TAGOffset=200"));
    EXPECT_EQ(Cycle(), kBitArchiv) << output_;
    for (const auto& bytes : a.frames()) EXPECT_LT(arc_test::Parse(bytes).TagAt(0), 200);
    for (const auto& bytes : b.frames()) EXPECT_GE(arc_test::Parse(bytes).TagAt(0), 200);
    EXPECT_EQ(a.frames().size(), 6u);
    EXPECT_EQ(b.frames().size(), 6u);
}

// No WriteRows here, so TimeLastArchiv is still the empty value from SetUp and the cycle finds no
// archive time.
TEST_F(ArcForwardTest, NoArchiveYetSendsNothing) {
    FakeServer server;
    Ini("Wait=-1\nIst=1", Server("Zentrale", server, "TAGOffset=0"));
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Count("Kein Archivzeitpunkt festgelegt!!"), 1) << output_;
    EXPECT_TRUE(server.frames().empty());
}

}  // namespace
