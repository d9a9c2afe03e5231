// Line normalisation of the INI reader and the line source both sides share.
#include "ini_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::ini {

// Setting -1 after closing makes a second reset a no-op instead of closing the descriptor twice.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Once the end or an error has been seen, fill never reads again. A read interrupted by a signal
// is retried; a read of 0 ends the input and a negative one also marks failure.
bool LineReader::fill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
        if (got > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        failed_ = got < 0;
        eof_ = true;
        return false;
    }
}

// Copies at most kMaxPiece bytes, stopping after the first LF, and may draw on several chunks. A
// longer line comes back in several pieces, only the last ending in LF. An empty span means the
// end of the input.
std::span<char> LineReader::next() {
    std::size_t used = 0;
    while (used < kMaxPiece) {
        if (pos_ == len_ && !fill()) break;
        const char* from = chunk_.data() + pos_;
        const std::size_t want = std::min(len_ - pos_, kMaxPiece - used);
        const auto* lf = static_cast<const char*>(std::memchr(from, '\n', want));
        const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) + 1 : want;
        std::memcpy(line_.data() + used, from, take);
        used += take;
        pos_ += take;
        if (lf != nullptr) break;
    }
    // line_ must hold kMaxPiece plus one byte for this terminator.
    line_[used] = '\0';
    return {line_.data(), used};
}

// For "  Key = Val # c\r\n" the result is "Key=Val" and the return value is 7.
std::size_t normalise(char* line, std::size_t length) {
    // NoCrLf, NoComment and StrTrim1 in one pass: CR, LF and '#' end the line.
    std::size_t end = 0;
    while (end < length && line[end] != '#' && line[end] != '\r' && line[end] != '\n') ++end;
    // Any later CR or LF in the tail becomes a zero byte as well, so no line end survives past the
    // new terminator.
    NoCrLf(line + end, static_cast<int>(length - end));
    line[end] = '\0';
    std::size_t start = 0;
    while (start < end && line[start] == ' ') ++start;
    while (end > start && line[end - 1] == ' ') --end;

    // Only the first '=' separates name and value; later ones stay in the value.
    const auto* equals = static_cast<const char*>(std::memchr(line + start, '=', end - start));
    std::size_t name_end = equals != nullptr ? static_cast<std::size_t>(equals - line) : end;
    std::size_t value = name_end;  // first byte after the '=' and its blanks
    if (equals != nullptr) {
        while (name_end > start && line[name_end - 1] == ' ') --name_end;
        ++value;
        while (value < end && line[value] == ' ') ++value;
    }
    const std::size_t name_length = name_end - start;
    // The regions overlap, so memmove is required; the name moves to the start of the buffer.
    std::memmove(line, line + start, name_length);
    std::size_t total = name_length;
    if (equals != nullptr) {
        line[total++] = '=';
        std::memmove(line + total, line + value, end - value);
        total += end - value;
    }
    line[total] = '\0';
    return total;
}

}  // namespace qx::ini

extern "C" {

// Every CR or LF within length is zeroed, even past an earlier zero byte.
void NoCrLf(char* string, int length) {
    if (string == nullptr) return;
    for (int i = 0; i < length; ++i)
        if (string[i] == '\r' || string[i] == '\n') string[i] = '\0';
}

void NoComment(char* string) {
    if (string == nullptr) return;
    if (char* hash = std::strchr(string, '#')) *hash = '\0';
}

// Unlike StrTrim and StrTrim2: a NUL-terminated string, blanks only; tabs and
// line ends stay.
void StrTrim1(char* string) {
    if (string == nullptr) return;
    std::size_t end = std::strlen(string);
    while (end > 0 && string[end - 1] == ' ') --end;
    string[end] = '\0';
    std::size_t start = 0;
    while (string[start] == ' ') ++start;
    // The +1 moves the terminator along with the text.
    if (start > 0) std::memmove(string, string + start, end - start + 1);
}

void FormIniString(char* line) {
    if (line != nullptr) qx::ini::normalise(line, std::strlen(line));
}

// Each '$' is preceded by a backslash. Copying stops at length or at a zero byte, so destination
// needs up to 2 * length + 1 bytes; a null source yields an empty string.
void maskiereRegExpr(const char* source, int length, char* destination) {
    if (destination == nullptr) return;
    char* out = destination;
    for (int i = 0; source != nullptr && i < length && source[i] != '\0'; ++i) {
        if (source[i] == '$') *out++ = '\\';
        *out++ = source[i];
    }
    *out = '\0';
}

}  // extern "C"
