/*
 * Builds and parses the archive wire format. A frame is a 16-byte header (magic, header length,
 * total length, function code) followed by a payload. The payload's 24-byte head holds interval,
 * time and tag count, followed by n int32 tag numbers and then n doubles or n status words.
 * CheckHeader needs only the first 16 bytes, so a reader can learn the total length before taking
 * the rest. ParseFrame then checks the complete frame and points into it without copying. Scramble
 * and Unscramble spread each password byte's bits over two printable characters.
 */
#include "arc_protocol.hpp"

#include <cctype>
#include <cstdlib>

namespace arc {

void BuildPayload(std::vector<uint8_t>& out, uint32_t code, int32_t interval, double time, int32_t n,
                  const int32_t* remote_tags, const double* values, const uint32_t* status) {
    // A negative n writes no tags or data, but n itself is still stored as given.
    const size_t count = n > 0 ? size_t(n) : 0;
    // assign zero-fills the payload, so bytes 20 to 23 after n are 0. Code 1 with n = 10 gives 24
    // + 120 = 144 bytes.
    out.assign(PayloadLength(code, count), 0);
    uint8_t* p = out.data();
    Store<int32_t>(p + 0, interval);
    Store<double>(p + 8, time);
    Store<int32_t>(p + 16, n);
    if (count == 0) return;
    // With n = 10 the tags fill bytes 24 to 63; doubles follow at 64 to 143, or status words at 64
    // to 103.
    std::memcpy(p + kPayloadHead, remote_tags, 4 * count);
    uint8_t* data = p + kPayloadHead + 4 * count;
    if (CarriesDoubles(code)) std::memcpy(data, values, 8 * count);
    else std::memcpy(data, status, 4 * count);
}

void BuildFrame(std::vector<uint8_t>& out, uint32_t code, std::span<const uint8_t> payload) {
    out.resize(kHeaderLength + payload.size());
    uint8_t* p = out.data();
    Store<uint32_t>(p + 0, kFrameMagic);
    Store<uint32_t>(p + 4, kHeaderLength);
    // The total length includes the header, so a 144-byte payload gives 160.
    Store<uint32_t>(p + 8, uint32_t(kHeaderLength + payload.size()));
    Store<uint32_t>(p + 12, code);
    if (!payload.empty()) std::memcpy(p + kHeaderLength, payload.data(), payload.size());
}

int32_t AnswerResult(std::span<const uint8_t> answer) {
    // Fewer than 20 bytes means no result code arrived, and 0 is returned.
    if (answer.size() < kAnswerResultOffset + 4) return 0;
    return Load<int32_t>(answer.data() + kAnswerResultOffset);
}

std::array<uint8_t, kAnswerLength> BuildAnswer(uint32_t code, int32_t result) {
    std::array<uint8_t, kAnswerLength> out{};
    Store<uint32_t>(out.data() + 0, kFrameMagic);
    Store<uint32_t>(out.data() + 4, kHeaderLength);
    Store<uint32_t>(out.data() + 8, uint32_t(kAnswerLength));
    Store<uint32_t>(out.data() + 12, code);
    Store<int32_t>(out.data() + 16, result);
    return out;
}

const char* FrameErrorText(FrameError error) {
    switch (error) {
        case FrameError::kNone: return "ok";
        case FrameError::kBadMagic: return "bad frame magic";
        case FrameError::kBadHeaderLength: return "header length is not 16";
        case FrameError::kBadTotalLength: return "total length out of bounds";
        case FrameError::kUnknownFunction: return "unknown function code";
        case FrameError::kBadTagCount: return "tag count out of bounds";
        case FrameError::kLengthMismatch: return "length does not match function code and tag count";
    }
    return "unknown error";
}

FrameError CheckHeader(std::span<const uint8_t> bytes, FrameHeader* header) {
    // Too few bytes for a header is reported as a bad total length.
    if (bytes.size() < kHeaderLength) return FrameError::kBadTotalLength;
    FrameHeader h;
    h.magic = Load<uint32_t>(bytes.data() + 0);
    h.header_length = Load<uint32_t>(bytes.data() + 4);
    h.total_length = Load<uint32_t>(bytes.data() + 8);
    h.function = Load<uint32_t>(bytes.data() + 12);
    // The header is handed out before the checks, so a caller can log the received values even
    // when they are rejected.
    if (header != nullptr) *header = h;
    if (h.magic != kFrameMagic) return FrameError::kBadMagic;
    if (h.header_length != kHeaderLength) return FrameError::kBadHeaderLength;
    // The bounds are 16 + 24 = 40 bytes and 16 + 24 + 12 × 65536 = 786472 bytes.
    if (h.total_length < kHeaderLength + kPayloadHead || h.total_length > MaxFrameLength())
        return FrameError::kBadTotalLength;
    return FrameError::kNone;
}

FrameError ParseFrame(std::span<const uint8_t> bytes, Frame* frame) {
    Frame f;
    const FrameError head = CheckHeader(bytes, &f.header);
    if (head != FrameError::kNone) return head;
    // The byte count must match exactly, so trailing bytes are rejected too.
    if (bytes.size() != f.header.total_length) return FrameError::kBadTotalLength;
    if (!KnownFunction(f.header.function)) return FrameError::kUnknownFunction;
    const uint8_t* payload = bytes.data() + kHeaderLength;
    f.interval = Load<int32_t>(payload + 0);
    f.time = Load<double>(payload + 8);
    f.n = Load<int32_t>(payload + 16);
    // n is bounded before it reaches PayloadLength, so a forged count never drives the
    // multiplication.
    if (f.n < 0 || f.n > kMaxFrameTags) return FrameError::kBadTagCount;
    // For code 2 with n = 3, the payload must be 24 + 8 × 3 = 48 bytes, and the frame 64.
    if (bytes.size() - kHeaderLength != PayloadLength(f.header.function, size_t(f.n)))
        return FrameError::kLengthMismatch;
    f.tags = payload + kPayloadHead;
    f.data = f.tags + 4 * size_t(f.n);
    if (frame != nullptr) *frame = f;
    return FrameError::kNone;
}

namespace {

// One scrambled character: the given bits plus random bits in 0x2A, drawn
// until the result is a graphic character other than the field separators.
char ScrambledChar(unsigned bits) {
    for (;;) {
        // The random bits fill only the positions the 0x55 mask leaves free; bit 0x80 is never
        // set. A fresh rand() draw is made until the character is accepted.
        const unsigned c = (bits & 0x55u) | (unsigned(std::rand()) & 0x2Au);
        if (std::isgraph(int(c)) != 0 && c != ':' && c != ',') return char(c);
    }
}

}  // namespace

std::string Scramble(std::string_view password) {
    if (password.size() > kPasswordMax) password = password.substr(0, kPasswordMax);
    std::string out;
    out.reserve(2 * password.size());
    for (const char ch : password) {
        const unsigned c = static_cast<unsigned char>(ch);
        // The first character carries the odd bits of c shifted into the even positions; the
        // second carries the even bits. For 'A' (0x41) the first is 0x00 plus random bits, and the
        // second is 0x41 plus random bits.
        out.push_back(ScrambledChar(c >> 1));
        out.push_back(ScrambledChar(c));
    }
    return out;
}

std::string Unscramble(std::string_view scrambled) {
    std::string out;
    out.reserve(scrambled.size() / 2);
    for (size_t i = 0; i + 1 < scrambled.size(); i += 2) {
        const unsigned f = static_cast<unsigned char>(scrambled[i]);
        const unsigned s = static_cast<unsigned char>(scrambled[i + 1]);
        // A zero byte ends the text, even in the middle of a pair.
        if (f == 0 || s == 0) break;
        // Undoing the pair for 'A': (0x2A << 1) & 0xAA is 0, and 0x6B & 0x55 is 0x41.
        out.push_back(char(((f << 1) & 0xAAu) | (s & 0x55u)));
    }
    return out;
}

bool ParseLoginRequest(std::string_view text, std::string* user, std::string* scrambled) {
    const std::string_view prefix = kLoginPrefix;
    // The prefix must be followed by a comma, so the bare text "SYSTAGNR" fails.
    if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix || text[prefix.size()] != ',')
        return false;
    text.remove_prefix(prefix.size() + 1);
    // The first comma ends the user name, which may be empty; the scrambled part keeps any further
    // commas.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view name = text.substr(0, comma);
    const std::string_view secret = text.substr(comma + 1);
    if (name.find('\0') != std::string_view::npos || secret.find('\0') != std::string_view::npos) return false;
    if (user != nullptr) user->assign(name);
    if (scrambled != nullptr) scrambled->assign(secret);
    return true;
}

bool LoginRefused(std::span<const uint8_t> answer) {
    const std::string_view haystack(reinterpret_cast<const char*>(answer.data()), answer.size());
    return haystack.find(kLoginRefused) != std::string_view::npos;
}

}  // namespace arc

void QXNetApi_kwzencrypt(char* password, char* out) {
    if (out == nullptr) return;
    out[0] = '\0';
    if (password == nullptr) return;
    // The caller's string is cut in place, so the password buffer is changed.
    if (std::strlen(password) > arc::kPasswordMax) password[arc::kPasswordMax] = '\0';
    const std::string scrambled = arc::Scramble(password);
    // The copy includes the NUL, so at most 499 bytes are written.
    std::memcpy(out, scrambled.c_str(), scrambled.size() + 1);
}

void QXNetApi_kwzdecrypt(const char* in, char* out) {
    if (out == nullptr) return;
    out[0] = '\0';
    if (in == nullptr) return;
    const std::string plain = arc::Unscramble(in);
    std::memcpy(out, plain.c_str(), plain.size() + 1);
}
