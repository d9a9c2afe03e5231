// The wire format shared by the archive client and the reference archive
// server: the data frame with its 16-byte header, the answer that carries the
// server's result code, the text login and the password scrambling.
//
// Integers and doubles travel in the machine's own byte order; every value is
// copied byte by byte, never read through a cast pointer, because nothing in a
// frame is aligned for the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arc {

inline constexpr uint32_t kFrameMagic = 0x01ABBBD9u;
inline constexpr uint32_t kHeaderLength = 16;
inline constexpr size_t kPayloadHead = 24;        // interval, time, n and padding
inline constexpr size_t kAnswerBufferSize = 250;  // one answer block of the client
inline constexpr size_t kAnswerResultOffset = 16;
inline constexpr size_t kAnswerLength = 20;  // header and the result code
inline constexpr size_t kLoginAnswerSize = 8192;
inline constexpr size_t kLoginRequestMax = 8191;
inline constexpr size_t kPasswordMax = 249;    // characters that are scrambled
inline constexpr size_t kScrambledSize = 500;  // 2 x 249 characters and the NUL
inline constexpr char kLoginPrefix[] = "SYSTAGNR";
inline constexpr char kLoginRefused[] = "ERROR Login";
// More tags than a frame may name: far above the 4096 tags of the system, low
// enough that a forged count can't make a reader allocate without bound.
inline constexpr int32_t kMaxFrameTags = 65536;

enum FunctionCode : uint32_t {
    kArchiveValues = 1,
    kArchiveStatus = 2,
    kCurrentValues = 3,
    kCurrentStatus = 4,
};

// Codes 1 and 3 carry doubles, 2 and 4 status words.
constexpr bool CarriesDoubles(uint32_t code) { return code == kArchiveValues || code == kCurrentValues; }
constexpr bool KnownFunction(uint32_t code) { return code >= kArchiveValues && code <= kCurrentStatus; }

// 24 + 12n for values, 24 + 8n for status words.
constexpr size_t PayloadLength(uint32_t code, size_t n) {
    return kPayloadHead + n * (4 + (CarriesDoubles(code) ? 8 : 4));
}
constexpr size_t MaxFrameLength() { return kHeaderLength + PayloadLength(kArchiveValues, kMaxFrameTags); }

template <typename T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
template <typename T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Writes the payload of one frame (zero padding included) into out, which is
// resized to PayloadLength(code, n).  values is read for codes 1 and 3,
// status for 2 and 4.
void BuildPayload(std::vector<uint8_t>& out, uint32_t code, int32_t interval, double time, int32_t n,
                  const int32_t* remote_tags, const double* values, const uint32_t* status);

// Header and payload of one frame into out (resized to 16 + payload length).
void BuildFrame(std::vector<uint8_t>& out, uint32_t code, std::span<const uint8_t> payload);

// The result code of an answer block: the int32 at offset 16, 0 when fewer
// than 20 bytes arrived (the client's zero-filled buffer reads as 0 there).
int32_t AnswerResult(std::span<const uint8_t> answer);

// A 20-byte answer: header (magic, 16, 20, the function code) and the result.
std::array<uint8_t, kAnswerLength> BuildAnswer(uint32_t code, int32_t result);

// ---- Parsing (server side) ---------------------------------------------------

enum class FrameError {
    kNone,
    kBadMagic,
    kBadHeaderLength,
    kBadTotalLength,  // shorter than header + payload head, or beyond the maximum
    kUnknownFunction,
    kBadTagCount,     // n negative or above the maximum
    kLengthMismatch,  // total length does not match the function code and n
};

const char* FrameErrorText(FrameError error);

struct FrameHeader {
    uint32_t magic = 0;
    uint32_t header_length = 0;
    uint32_t total_length = 0;
    uint32_t function = 0;
};

// Reads the 16 header bytes and checks what can be checked before the
// payload arrives: magic, header length, total length within bounds.
FrameError CheckHeader(std::span<const uint8_t> bytes, FrameHeader* header);

// One whole frame, parsed in place: the views point into the caller's bytes.
struct Frame {
    FrameHeader header;
    int32_t interval = 0;
    double time = 0;
    int32_t n = 0;
    const uint8_t* tags = nullptr;  // n int32
    const uint8_t* data = nullptr;  // n doubles or n uint32

    int32_t TagAt(int32_t i) const { return Load<int32_t>(tags + 4 * size_t(i)); }
    double ValueAt(int32_t i) const { return Load<double>(data + 8 * size_t(i)); }
    uint32_t StatusAt(int32_t i) const { return Load<uint32_t>(data + 4 * size_t(i)); }
};

// Parses the bytes of one complete frame (exactly the total length of its
// header).  Never reads beyond bytes.
FrameError ParseFrame(std::span<const uint8_t> bytes, Frame* frame);

// ---- Login -------------------------------------------------------------------

// The scrambled form of a password: two characters per character (at most
// 249 characters are taken), drawn from rand() so two logins differ.
std::string Scramble(std::string_view password);
// The inverse; reads pairs until the first character of a pair is the end
// (an odd last character is dropped).
std::string Unscramble(std::string_view scrambled);

// "SYSTAGNR,<user>,<scrambled>" split into its fields; false when the text
// does not have that shape.
bool ParseLoginRequest(std::string_view text, std::string* user, std::string* scrambled);

// True when the bytes received contain the refusal text; looks at the bytes
// only, a zero byte inside does not end the search.
bool LoginRefused(std::span<const uint8_t> answer);

}  // namespace arc

// The system's own names of the scrambling pair.  kwzencrypt cuts the
// password in place to 249 characters and writes at most 498 characters and
// a NUL into the 500-byte buffer out.  kwzdecrypt writes the plain text and a
// NUL into out, which holds strlen(in) / 2 + 1 bytes.
void QXNetApi_kwzencrypt(char* password, char* out);
void QXNetApi_kwzdecrypt(const char* in, char* out);
