// The wire format: frames byte for byte, answers, the scrambled password, the
// server-side parsing of frames and logins.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "arc_net.hpp"
#include "arc_protocol.hpp"

namespace {

// Checks the wire format byte for byte against the real builders and parsers. Hex turns a spaced
// hex text into bytes: it skips every non-hex character and reads the rest in pairs. Frame builds
// the payload with interval 900 and time 45366.5, then wraps it with BuildFrame. Further tests
// cover AnswerResult, Scramble and Unscramble together with the QXNetApi_kwz wrappers, the checks
// in ParseFrame, ParseLoginRequest, and LoginRefused.
std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p != '\0';) {
        if (std::isxdigit(static_cast<unsigned char>(*p)) == 0) {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

std::vector<uint8_t> Frame(uint32_t code, int32_t n, const int32_t* tags, const double* values,
                           const uint32_t* status) {
    std::vector<uint8_t> payload;
    arc::BuildPayload(payload, code, 900, 45366.5, n, tags, values, status);
    std::vector<uint8_t> frame;
    arc::BuildFrame(frame, code, payload);
    return frame;
}

const int32_t kTags[2] = {1005, 77};
const double kValues[2] = {1.5, -2.25};
const uint32_t kStatus[2] = {0x04000001u, 0xFFFFFFFFu};

// Two tags: a 16-byte header, a 24-byte payload head, 2 x 4 tag bytes and 2 x 8 value bytes add up
// to 64.
TEST(ArcFrame, ValuesFrameOfTwoTagsIs64BytesInMachineOrder) {
    const std::vector<uint8_t> want =
        Hex("D9 BB AB 01  10 00 00 00  40 00 00 00  01 00 00 00"  // magic, 16, 64, code 1
            "84 03 00 00  00 00 00 00  00 00 00 00 D0 26 E6 40"   // 900, zero, 45366.5
            "02 00 00 00  00 00 00 00  ED 03 00 00  4D 00 00 00"  // n, zero, 1005, 77
            "00 00 00 00 00 00 F8 3F  00 00 00 00 00 00 02 C0");  // 1.5, -2.25
    EXPECT_EQ(Frame(arc::kArchiveValues, 2, kTags, kValues, nullptr), want);
}

// Status words take 4 bytes each: 16 + 24 + 8 + 8 = 56.
TEST(ArcFrame, StatusFrameOfTwoTagsIs56Bytes) {
    const std::vector<uint8_t> want =
        Hex("D9 BB AB 01  10 00 00 00  38 00 00 00  02 00 00 00"
            "84 03 00 00  00 00 00 00  00 00 00 00 D0 26 E6 40"
            "02 00 00 00  00 00 00 00  ED 03 00 00  4D 00 00 00"
            "01 00 00 04  FF FF FF FF");
    EXPECT_EQ(Frame(arc::kArchiveStatus, 2, kTags, nullptr, kStatus), want);
}

TEST(ArcFrame, CurrentValueFramesShareTheLayout) {
    const auto values = Frame(arc::kCurrentValues, 2, kTags, kValues, nullptr);
    const auto status = Frame(arc::kCurrentStatus, 2, kTags, nullptr, kStatus);
    ASSERT_EQ(values.size(), 64u);
    ASSERT_EQ(status.size(), 56u);
    // Byte 12 holds the function code, 3 and 4 for current values and status; a frame with no tags
    // is header and payload head only, 40 bytes.
    EXPECT_EQ(values[12], 3);
    EXPECT_EQ(status[12], 4);
    EXPECT_EQ(Frame(arc::kArchiveValues, 0, nullptr, nullptr, nullptr).size(), 40u);
}

TEST(ArcAnswer, ResultAtOffset16AndShortAnswersReadAsZero) {
    std::vector<uint8_t> full(arc::kAnswerBufferSize, 0);
    arc::Store<int32_t>(full.data() + 16, -7);
    const auto built = arc::BuildAnswer(1, 42);
    struct Case {
        size_t length;
        int32_t want;
    } cases[] = {{0, 0}, {1, 0}, {16, 0}, {19, 0}, {20, -7}, {250, -7}};
    for (const Case& c : cases)
        EXPECT_EQ(arc::AnswerResult(std::span<const uint8_t>(full.data(), c.length)), c.want) << c.length;
    EXPECT_EQ(arc::AnswerResult(built), 42);
    EXPECT_EQ(arc::Load<uint32_t>(built.data()), arc::kFrameMagic);
}

// For every password, including all byte values 1 to 255 and one longer than kPasswordMax, the
// scrambled text must be twice the cut length, printable ASCII without the separators ',' and ':',
// and must unscramble back.
TEST(ArcScramble, TwiceTheLengthGraphicWithoutSeparatorsAndReversible) {
    std::string every;
    for (int c = 1; c < 256; ++c) every.push_back(char(c));
    const std::string cases[] = {"", "a", "geheim", "pa,ss:wort", std::string(249, 'x'), every};
    for (const std::string& password : cases) {
        const std::string cut = password.substr(0, arc::kPasswordMax);
        const std::string scrambled = arc::Scramble(password);
        ASSERT_EQ(scrambled.size(), 2 * cut.size()) << password;
        for (const char c : scrambled) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_LT(u, 0x80u);
            EXPECT_NE(std::isgraph(u), 0) << int(u);
            EXPECT_NE(c, ',');
            EXPECT_NE(c, ':');
        }
        EXPECT_EQ(arc::Unscramble(scrambled), cut);
    }
    // Two scrambles of the same text differ, so the output is not a fixed mapping of the input.
    EXPECT_NE(arc::Scramble(std::string(40, 'q')), arc::Scramble(std::string(40, 'q')));
}

TEST(ArcScramble, SystemNamesCutInPlaceAndStopAtTheEnd) {
    char password[400];
    // 399 bytes of 'p': the encrypt call cuts the caller's own buffer to kPasswordMax characters.
    std::memset(password, 'p', sizeof password - 1);
    password[sizeof password - 1] = '\0';
    char out[arc::kScrambledSize];
    QXNetApi_kwzencrypt(password, out);
    EXPECT_EQ(std::strlen(password), arc::kPasswordMax);
    EXPECT_EQ(std::strlen(out), 2 * arc::kPasswordMax);
    char plain[arc::kScrambledSize];
    QXNetApi_kwzdecrypt(out, plain);
    EXPECT_STREQ(plain, password);

    // An odd text: the lone last character is dropped, nothing after it is read.
    const char odd[] = {'(', '%', '*', '\0'};
    char two[4];
    QXNetApi_kwzdecrypt(odd, two);
    EXPECT_EQ(std::strlen(two), 1u);
}

TEST(ArcParse, FramesAreCheckedBeforeUse) {
    const auto good = Frame(arc::kArchiveValues, 2, kTags, kValues, nullptr);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        size_t length;
        arc::FrameError want;
    } cases[] = {
        {"intact", 0, arc::kFrameMagic, 64, arc::FrameError::kNone},
        {"magic", 0, 0x01ABBBD8u, 64, arc::FrameError::kBadMagic},
        {"header length", 4, 20, 64, arc::FrameError::kBadHeaderLength},
        {"total below the payload head", 8, 30, 64, arc::FrameError::kBadTotalLength},
        {"total beyond the limit", 8, 0xFFFFFFF0u, 64, arc::FrameError::kBadTotalLength},
        {"total other than the bytes", 8, 72, 64, arc::FrameError::kBadTotalLength},
        {"function 0", 12, 0, 64, arc::FrameError::kUnknownFunction},
        {"function 5", 12, 5, 64, arc::FrameError::kUnknownFunction},
        {"negative count", 32, 0x80000000u, 64, arc::FrameError::kBadTagCount},
        {"count too large", 32, 70000, 64, arc::FrameError::kBadTagCount},
        {"count of 3 in a frame of 2", 32, 3, 64, arc::FrameError::kLengthMismatch},
        {"status code on a values frame", 12, 2, 64, arc::FrameError::kLengthMismatch},
        {"cut header", 0, arc::kFrameMagic, 10, arc::FrameError::kBadTotalLength},
    };
    // Each case overwrites one 32-bit word of the good 64-byte frame, then cuts it to the given
    // length. A count of 3 would need 76 bytes; a status code asks for the 56-byte layout.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        arc::Store<uint32_t>(bytes.data() + c.at, c.value);
        bytes.resize(c.length);
        arc::Frame f;
        EXPECT_EQ(arc::ParseFrame(bytes, &f), c.want) << c.what;
    }
    arc::Frame f;
    ASSERT_EQ(arc::ParseFrame(good, &f), arc::FrameError::kNone);
    EXPECT_EQ(f.interval, 900);
    EXPECT_EQ(f.time, 45366.5);
    ASSERT_EQ(f.n, 2);
    EXPECT_EQ(f.TagAt(0), 1005);
    EXPECT_EQ(f.TagAt(1), 77);
    EXPECT_EQ(f.ValueAt(1), -2.25);
}

// A request must start with exactly SYSTAGNR in upper case and carry three comma-separated fields;
// an empty user and secret pass, while a zero byte inside fails.
TEST(ArcParse, LoginRequests) {
    struct Case {
        std::string text;
        bool ok;
        const char* user;
        const char* secret;
    } cases[] = {
        {"SYSTAGNR,kwz,(%*+", true, "kwz", "(%*+"},
        {"SYSTAGNR,,", true, "", ""},
        {"SYSTAGNR,kwz", false, "", ""},
        {"SYSTAGNRX,kwz,a", false, "", ""},
        {"systagnr,kwz,a", false, "", ""},
        {std::string("SYSTAGNR,k\0z,a", 14), false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user = "unset";
        std::string secret = "unset";
        EXPECT_EQ(arc::ParseLoginRequest(c.text, &user, &secret), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(secret, c.secret);
        }
    }
}

// The refusal text is found anywhere in the received span, even behind zero bytes, while a text
// cut short does not count as a refusal.
TEST(ArcParse, RefusalIsFoundInTheBytesReceivedOnly) {
    const std::string inside("\0\0ERROR Login\0", 14);
    const std::string cut = "ERROR Logi";
    EXPECT_TRUE(arc::LoginRefused({reinterpret_cast<const uint8_t*>(inside.data()), inside.size()}));
    EXPECT_FALSE(arc::LoginRefused({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()}));
    EXPECT_FALSE(arc::LoginRefused({reinterpret_cast<const uint8_t*>("OK"), 2}));
}

}  // namespace
