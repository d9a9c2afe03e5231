// Polling one meter into raw-value slots: the telegram sequence on the line,
// which records land in which slots, the factor, validity and unit texts, and
// the answers that write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "mbus_konfi.hpp"
#include "mbus_peer.hpp"
#include "mbus_poll.hpp"
#include "ser_ux.hpp"

namespace {

using mbus_test::Bytes;
using mbus_test::LongFrame;
using mbus_test::Step;
using mbus_test::UserData;

constexpr char kPort = 0;

// Records: 12345 Wh, 1.5 m3 (BCD), flow 65.2 deg C, a date, 7 W.
const Bytes kRecords = {0x04, 0x03, 0x39, 0x30, 0x00, 0x00,  //
                        0x0C, 0x13, 0x00, 0x15, 0x00, 0x00,  //
                        0x02, 0x5A, 0x8C, 0x02,              //
                        0x02, 0x6C, 0x0F, 0x33,              //
                        0x01, 0x2B, 0x07};

class Poll : public ::testing::Test {
protected:
    void SetUp() override {
        system_.n_roh = 4096;
        roh_.assign(4097, Rohwerte{});
        MSys = &system_;
        MRoh = roh_.data();
        MBusKonfig = MBUSData{};
        MBusKonfig.TimeOut = 60;
        ASSERT_GE(ComInitUX(kPort, peer_.device().c_str()), 0);
        ASSERT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    }
    void TearDown() override {
        ComClose(kPort);
        MSys = nullptr;
        MRoh = nullptr;
    }

    // Polls a meter at primary address 5 that answers with the given user data.
    double PollPrimary(const Bytes& answer, int32_t valIdx, int32_t roh, double faktor) {
        peer_.Play({{5, answer}, {5, {0xE5}}});
        double value = 0.0;
        ReadMBusData(kPort, 0, 0, 5, valIdx, roh, faktor, &value);
        const std::vector<Bytes> got = peer_.Finish();
        EXPECT_EQ(got[0], (Bytes{0x10, 0x7B, 0x05, 0x80, 0x16}));
        EXPECT_EQ(got[1], (Bytes{0x10, 0x40, 0x05, 0x45, 0x16}));
        return value;
    }

    bool Untouched(int32_t slot) const { return roh_[static_cast<size_t>(slot)].WriteTime == 0; }

    VelmoSystem system_{};
    std::vector<Rohwerte> roh_;
    mbus_test::ScriptedPeer peer_;
};

TEST_F(Poll, NegativeIndexFillsConsecutiveSlots) {
    const time_t before = time(nullptr);
    const double value = PollPrimary(LongFrame(UserData(5, 0, kRecords)), -3, 20, 1.0);
    const time_t after = time(nullptr);
    EXPECT_DOUBLE_EQ(roh_[20].Ist, 12345.0);
    EXPECT_DOUBLE_EQ(roh_[21].Ist, 1.5);
    EXPECT_DOUBLE_EQ(roh_[22].Ist, 65.2);
    EXPECT_DOUBLE_EQ(value, 65.2);  // the last value written
    EXPECT_STREQ(roh_[20].Info, " Wh");
    EXPECT_STREQ(roh_[21].Info, " m3");
    EXPECT_STREQ(roh_[22].Info, "flow deg C");
    for (const int slot : {20, 21, 22}) {
        const Rohwerte& r = roh_[static_cast<size_t>(slot)];
        EXPECT_EQ(r.Status, 0u);
        EXPECT_GE(r.WriteTime, static_cast<uint32_t>(before));
        EXPECT_LE(r.WriteTime, static_cast<uint32_t>(after));
        EXPECT_EQ(r.ValidUntil, r.WriteTime + 60u);
    }
    EXPECT_TRUE(Untouched(19));
    EXPECT_TRUE(Untouched(23));
}

TEST_F(Poll, IndexTakesOneRecordTimesTheFactor) {
    struct Case {
        int32_t valIdx;
        double faktor;
        double expected;
        const char* info;
    };
    const std::vector<Case> cases = {
        {2, 1.0, 65.2, "flow deg C"},
        {0, 0.001, 12.345, " Wh"},
        {3, 1.0, 45366.0, "15.03.24"},
        {4, -2.0, -14.0, " W"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valIdx);
        roh_.assign(4097, Rohwerte{});
        const double value = PollPrimary(LongFrame(UserData(5, 0, kRecords)), c.valIdx, 20, c.faktor);
        EXPECT_DOUBLE_EQ(value, c.expected);
        EXPECT_DOUBLE_EQ(roh_[20].Ist, c.expected);
        EXPECT_STREQ(roh_[20].Info, c.info);
        EXPECT_TRUE(Untouched(21));
    }
}

TEST_F(Poll, AnswersThatWriteNothing) {
    struct Case {
        const char* name;
        Bytes answer;
        int32_t valIdx;
    };
    Bytes bad_checksum = LongFrame(UserData(5, 0, kRecords));
    bad_checksum[bad_checksum.size() - 2] ^= 0x01;
    const std::vector<Case> cases = {
        {"error_status", LongFrame(UserData(5, 0x04, kRecords)), -5},
        {"bad_checksum", bad_checksum, -5},
        {"index_beyond_the_records", LongFrame(UserData(5, 0, kRecords)), 5},
        {"header_only", LongFrame(UserData(5, 0, {})), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        roh_.assign(4097, Rohwerte{});
        EXPECT_TRUE(IsNan(PollPrimary(c.answer, c.valIdx, 20, 1.0)));
        for (int slot = 19; slot <= 26; ++slot) EXPECT_TRUE(Untouched(slot)) << slot;
    }
}

// A record whose data run past the received user data is not written, and
// the walk ends there; the records before it are written.
TEST_F(Poll, RecordCutShortByTheAnswerIsNotWritten) {
    const Bytes records = {0x01, 0x13, 0x05,                    // 0.005 m3
                           0x04, 0x13, 0x39, 0x30, 0x00, 0x00,  // 12.345 m3
                           0x0C, 0x13, 0x11, 0x22};             // BCD claiming 4 bytes, 2 sent
    PollPrimary(LongFrame(UserData(5, 0, records)), -5, 20, 1.0);
    EXPECT_DOUBLE_EQ(roh_[20].Ist, 0.005);
    EXPECT_DOUBLE_EQ(roh_[21].Ist, 12.345);
    EXPECT_TRUE(Untouched(22));

    // The special-function type claims the rest of the answer and more.
    roh_.assign(4097, Rohwerte{});
    PollPrimary(LongFrame(UserData(5, 0, {0x01, 0x13, 0x05, 0x0F, 0x01, 0x02})), -2, 20, 1.0);
    EXPECT_DOUBLE_EQ(roh_[20].Ist, 0.005);
    EXPECT_TRUE(Untouched(21));
}

// With address 253 the meter is selected by its secondary address first;
// requests and release then go to 253.
TEST_F(Poll, SecondaryAddressSelectsFirst) {
    peer_.Play({{17, {0xE5}}, {5, LongFrame(UserData(9, 0, kRecords))}, {5, {0xE5}}});
    double value = 0.0;
    ReadMBusData(kPort, 0, 0x12345678u, 253, 1, 40, 1.0, &value);
    const std::vector<Bytes> got = peer_.Finish();
    EXPECT_EQ(got[0], (Bytes{0x68, 0x0B, 0x0B, 0x68, 0x53, 0xFD, 0x52, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xB2, 0x16}));
    EXPECT_EQ(got[1], (Bytes{0x10, 0x7B, 0xFD, 0x78, 0x16}));
    EXPECT_EQ(got[2], (Bytes{0x10, 0x40, 0xFD, 0x3D, 0x16}));
    EXPECT_DOUBLE_EQ(value, 1.5);
    EXPECT_DOUBLE_EQ(roh_[40].Ist, 1.5);
}

// A pass polls every configured meter once; a silent one leaves its slots.
TEST_F(Poll, PassPollsEveryMeterAndSkipsASilentOne) {
    MBusKonfig.AnzDev = 2;
    MBusKonfig.Dev[0] = MBUSDev{"Warm", 10, 5, 0, 0, 1.0};
    MBusKonfig.Dev[1] = MBUSDev{"Kalt", 11, 6, 0, 0, 1.0};
    peer_.Play({{5, LongFrame(UserData(5, 0, kRecords))}, {5, {0xE5}}, {5, {}}, {5, {}}});
    EXPECT_EQ(MBusPollPass(kPort), 1);
    const std::vector<Bytes> got = peer_.Finish();
    EXPECT_EQ(got[2], (Bytes{0x10, 0x7B, 0x06, 0x81, 0x16}));
    EXPECT_EQ(got[3], (Bytes{0x10, 0x40, 0x06, 0x46, 0x16}));
    EXPECT_DOUBLE_EQ(roh_[10].Ist, 12345.0);
    EXPECT_TRUE(Untouched(11));
}

// Debug output: level 1 prints the results, level 2 also the answer's bytes.
TEST_F(Poll, DebugOutputShowsTelegramsHeaderAndRecords) {
    const Bytes ud = UserData(5, 0, kRecords);
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        Debug = level;
        testing::internal::CaptureStdout();
        PollPrimary(LongFrame(ud), 0, 20, 1.0);
        const std::string out = testing::internal::GetCapturedStdout();
        Debug = 0;
        const std::string results =
            "REQ_UD2 = 38\n"
            " Ident : 12345678 PAdr: 5  Manuf. : AAA  Medium 7 Version 1 Status 0 Sign 0\n"
            "Wert 0:           12345 [ Wh] 0 15(21)\n"
            "Wert 1:             1.5 [ m3] 0 21(27)\n"
            "Wert 2:            65.2 [flow deg C] 0 27(31)\n"
            "Wert 3:           45366 [15.03.24] 0 31(35)\n"
            "Wert 4:               7 [ W] 0 35(38)\n"
            "SEND_NKE:= 1\n";
        const std::string dump =
            "08-05-72-78-56-34-12-21-04-01-07-01-00-00-00-04-\n"
            "03-39-30-00-00-0C-13-00-15-00-00-02-5A-8C-02-02-\n"
            "6C-0F-33-01-2B-07-\n";
        if (level == 1) {
            EXPECT_EQ(out, results);
        } else {
            EXPECT_EQ(out, results.substr(0, 13) + dump + results.substr(13));
        }
    }
}

// Info stays a terminated text, also after a slot held 16 other bytes.
TEST_F(Poll, InfoTextIsTerminatedInItsSixteenBytes) {
    std::fill(std::begin(roh_[20].Info), std::end(roh_[20].Info), 'X');
    PollPrimary(LongFrame(UserData(5, 0, {0x01, 0x26, 0x07})), 0, 20, 1.0);
    EXPECT_STREQ(roh_[20].Info, "Oper. Time hour");  // 15 characters and the terminator
}

}  // namespace
