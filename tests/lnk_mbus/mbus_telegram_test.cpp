// The link's telegrams byte for byte against a scripted peer on a
// pseudo-terminal pair: frames, checksums, echo read-back, acknowledgements
// and the checks of the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mbus_peer.hpp"
#include "mbus_telegram.hpp"
#include "ser_ux.hpp"

namespace {

using mbus_test::Bytes;
using mbus_test::LongFrame;
using mbus_test::Step;
using mbus_test::UserData;

// Index into the serial layer's port table; SetUp opens it on the peer's pseudo-terminal at 2400
// baud, 8 data bits, 1 stop bit, even parity, and TearDown closes it, so no test inherits
// another's line.
constexpr char kPort = 0;

class Telegram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(ComInitUX(kPort, peer_.device().c_str()), 0);
        ASSERT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    }
    void TearDown() override { ComClose(kPort); }

    mbus_test::ScriptedPeer peer_;
};

// Short frames: start 0x10, C field, address, checksum, stop 0x16, where the checksum is C plus
// address modulo 256, e.g. 0x40 + 0x05 = 0x45 and 0x7B + 0x05 = 0x80.
const Bytes kNke5 = {0x10, 0x40, 0x05, 0x45, 0x16};
const Bytes kReq5 = {0x10, 0x7B, 0x05, 0x80, 0x16};

// One row per outcome of MBus_SEND_NKE: result 1 for an acknowledgement, -1 for silence or a byte
// other than 0xE5, -2 when the expected echo differs or is missing; with wait 0 no acknowledgement
// is needed for 1.
struct NkeCase {
    const char* name;
    int32_t echo;
    Step step;
    int32_t wait;
    int result;
};

TEST_F(Telegram, SndNkeFrameAcknowledgementAndEcho) {
    const std::vector<NkeCase> cases = {
        {"acknowledged", 0, {5, {0xE5}}, 1, 1},       {"silent", 0, {5, {}}, 1, -1},
        {"wrong_byte", 0, {5, {0xE6}}, 1, -1},        {"not_waiting", 0, {5, {}}, 0, 1},
        {"echo_and_ack", 1, {5, {0xE5}, true}, 1, 1}, {"echo_differs", 1, {5, {0xE5}, true, 2}, 1, -2},
        {"echo_missing", 1, {5, {}}, 0, -2},
    };
    for (const NkeCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Play({c.step});
        // The first Step field matches the five bytes of the short frame; "echo_missing" shows
        // that the echo is checked even with wait 0.
        EXPECT_EQ(MBus_SEND_NKE(kPort, c.echo, 5, c.wait), c.result);
        const std::vector<Bytes> got = peer_.Finish();
        // Whatever the outcome, the peer must have received the same five-byte frame.
        EXPECT_EQ(got[0], kNke5);
    }
}

TEST_F(Telegram, SndUdSelectsBySecondaryAddress) {
    // Long frame: both length bytes 0x0B for the 11 bytes from C field 0x53 to the last wildcard,
    // address 0xFD (the 253 below), CI 0x52, identification 0x12345678 lowest byte first, four
    // 0xFF, then checksum 0xB2.
    const Bytes expected = {0x68, 0x0B, 0x0B, 0x68, 0x53, 0xFD, 0x52, 0x78, 0x56,
                            0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xB2, 0x16};
    struct Case {
        const char* name;
        int32_t echo;
        Step step;
        int result;
    };
    const std::vector<Case> cases = {
        {"selected", 0, {17, {0xE5}}, 1},
        {"no_meter", 0, {17, {}}, -1},
        {"echo_and_ack", 1, {17, {0xE5}, true}, 1},
        {"echo_differs", 1, {17, {0xE5}, true, 15}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Play({c.step});
        // Results follow the NKE rules: 1 on acknowledgement, -1 on silence, -2 when the echo of
        // the 17 sent bytes differs.
        EXPECT_EQ(MBus_SEND_UD_SEC(kPort, c.echo, 253, 0x52, 0x12345678u, 0xFF, 0xFF, 0xFF, 0xFF), c.result);
        EXPECT_EQ(peer_.Finish()[0], expected);
    }
}

TEST(MBusChk, SumModulo256) {
    const unsigned char bytes[] = {0x53, 0xFD, 0x52, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    // 0x53+0xFD+0x52+0x78+0x56+0x34+0x12 is 0x2B6, the four 0xFF add 0x3FC, total 0x6B2, kept
    // modulo 256 as 0xB2; an empty range sums to 0.
    EXPECT_EQ(MBus_CHK(bytes, 11), 0xB2);
    EXPECT_EQ(MBus_CHK(bytes, 0), 0);
}

struct AnswerCase {
    const char* name;
    Bytes reply;
    int result;
};

// Copy of a frame with one byte replaced, so each bad case differs from the good answer in just
// that byte.
Bytes WithByte(Bytes b, size_t index, unsigned char value) {
    b[index] = value;
    return b;
}

TEST_F(Telegram, ReqUd2ReadsAndChecksTheAnswer) {
    const Bytes records = {0x04, 0x13, 0x39, 0x30, 0x00, 0x00};
    const Bytes ud = UserData(5, 0x00, records);
    const Bytes good = LongFrame(ud);
    // Index of the checksum; the stop byte follows at cs + 1.
    const size_t cs = good.size() - 2;
    // Framing faults (an acknowledgement, a short frame, unequal lengths, a wrong second start
    // byte) give -1, a bad checksum or stop byte -3, status bits 0x04, 0x08 or 0x10 give -4; 0xE3
    // sets none of those three bits and is accepted.
    const std::vector<AnswerCase> cases = {
        {"good", good, static_cast<int>(ud.size())},
        {"ack_instead_of_answer", {0xE5}, -1},
        {"short_frame", {0x10, 0x40, 0x05, 0x45, 0x16}, -1},
        {"lengths_differ", WithByte(good, 2, 0x16), -1},
        {"second_start_byte", WithByte(good, 3, 0x69), -1},
        {"checksum", WithByte(good, cs, static_cast<unsigned char>(good[cs] + 1)), -3},
        {"stop_byte", WithByte(good, cs + 1, 0x17), -3},
        {"power_low", LongFrame(UserData(5, 0x04, records)), -4},
        {"permanent_error", LongFrame(UserData(5, 0x08, records)), -4},
        {"temporary_error", LongFrame(UserData(5, 0x10, records)), -4},
        {"other_status_bits", LongFrame(UserData(5, 0xE3, records)), static_cast<int>(ud.size())},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Play({{5, c.reply}});
        std::vector<unsigned char> buffer(300, 0xAA);
        // The request goes out as kReq5 in every case, refused answers included.
        EXPECT_EQ(MBus_REQ_UD2(kPort, 0, 5, 0x7B, 255, buffer.data()), c.result);
        EXPECT_EQ(peer_.Finish()[0], kReq5);
        if (c.result > 0) {
            // The user data of the reply, C field first.
            EXPECT_TRUE(std::equal(c.reply.begin() + 4, c.reply.end() - 2, buffer.begin()));
            // From the end of the user data up to the maximum length of 255 the buffer must read
            // 0, so the function clears the rest of what it may write; byte 255 keeps its 0xAA.
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(ud.size()), buffer.begin() + 255,
                                    [](unsigned char b) { return b == 0; }));
            EXPECT_EQ(buffer[255], 0xAA);  // nothing beyond the maximum length
        }
    }
}

TEST_F(Telegram, ReqUd2CopiesAtMostTheMaximumLength) {
    const Bytes ud = UserData(5, 0x00, {0x04, 0x13, 0x39, 0x30, 0x00, 0x00});
    peer_.Play({{5, LongFrame(ud)}});
    std::vector<unsigned char> buffer(32, 0xAA);
    // With a maximum of 16 only the first 16 user data bytes are copied and 16 is returned, though
    // the answer holds more.
    EXPECT_EQ(MBus_REQ_UD2(kPort, 0, 5, 0x7B, 16, buffer.data()), 16);
    EXPECT_TRUE(std::equal(ud.begin(), ud.begin() + 16, buffer.begin()));
    EXPECT_EQ(buffer[16], 0xAA);
}

// A body that stops before its end is refused, never padded into an answer.
TEST_F(Telegram, ReqUd2RefusesABodyCutShort) {
    Bytes cut = LongFrame(UserData(5, 0x00, {0x01, 0x13, 0x00}));
    // Dropping three bytes removes the stop byte, the checksum and the last record byte; the
    // refusal is -3, like a checksum fault.
    cut.resize(cut.size() - 3);
    peer_.Play({{5, cut}});
    std::vector<unsigned char> buffer(300, 0);
    EXPECT_EQ(MBus_REQ_UD2(kPort, 0, 5, 0x7B, 255, buffer.data()), -3);
}

TEST_F(Telegram, ReqUd2WithEchoUsesAGoodAnswerEvenWhenTheEchoDiffers) {
    const Bytes ud = UserData(7, 0x00, {0x01, 0x13, 0x09});
    // Checksum 0x7B + 0x07 = 0x82.
    const Bytes req7 = {0x10, 0x7B, 0x07, 0x82, 0x16};
    for (const int corrupt : {-1, 1}) {
        SCOPED_TRACE(corrupt);
        // The step's corrupt value, -1 or 1, makes the echo differ; the valid answer after it must
        // still be used in full.
        peer_.Play({{5, LongFrame(ud), true, corrupt}});
        std::vector<unsigned char> buffer(300, 0);
        EXPECT_EQ(MBus_REQ_UD2(kPort, 1, 7, 0x7B, 255, buffer.data()), static_cast<int>(ud.size()));
        EXPECT_EQ(peer_.Finish()[0], req7);
        EXPECT_TRUE(std::equal(ud.begin(), ud.end(), buffer.begin()));
    }
}

// The checks alone, on frames as they come off the line.
TEST(MBusCheckAnswer, NeverReadsPastTheReceivedBytes) {
    const Bytes good = LongFrame(UserData(5, 0x00, {0x01, 0x13, 0x09}));
    std::vector<unsigned char> buffer(300, 0);
    // Every prefix of a good frame, the empty one included, is refused with a negative result.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes part(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_LT(MBusCheckAnswer(part.data(), static_cast<int32_t>(n), 255, buffer.data()), 0);
    }
    // A good frame yields its user data length: the size less the four header bytes, the checksum
    // and the stop byte.
    EXPECT_EQ(MBusCheckAnswer(good.data(), static_cast<int32_t>(good.size()), 255, buffer.data()),
              static_cast<int>(good.size()) - 6);
    // A header-only answer has no status byte and no records.
    const Bytes tiny = LongFrame({0x08, 0x05, 0x72});
    // Three user data bytes, C, A and CI, are enough to pass, and 3 is returned.
    EXPECT_EQ(MBusCheckAnswer(tiny.data(), static_cast<int32_t>(tiny.size()), 255, buffer.data()), 3);
}

}  // namespace
