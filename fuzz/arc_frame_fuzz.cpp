// The reference server's reading of what a client sends: the login text and
// a stream of data frames, split and parsed as the server does, every value
// of a parsed frame read.  Never a read outside the bytes, never a crash.
//
// Input: the first byte picks the login (even) or the frame stream (odd);
// the rest is what arrived on the connection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "arc_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool login = (data[0] & 1) == 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    volatile double sink = 0;
    if (login) {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        std::string user;
        std::string scrambled;
        if (arc::ParseLoginRequest(text, &user, &scrambled)) sink = double(arc::Unscramble(scrambled).size());
        sink = sink + (arc::LoginRefused(rest) ? 1 : 0);
        return 0;
    }
    sink = double(arc::AnswerResult(rest));
    while (rest.size() >= arc::kHeaderLength) {
        arc::FrameHeader header;
        if (arc::CheckHeader(rest.first(arc::kHeaderLength), &header) != arc::FrameError::kNone) break;
        if (header.total_length > rest.size()) break;
        arc::Frame frame;
        if (arc::ParseFrame(rest.first(header.total_length), &frame) == arc::FrameError::kNone) {
            for (int32_t i = 0; i < frame.n; ++i) {
                sink = sink + frame.TagAt(i);
                sink = sink + (arc::CarriesDoubles(frame.header.function) ? frame.ValueAt(i) : frame.StatusAt(i));
            }
        }
        rest = rest.subspan(header.total_length);
    }
    return 0;
}
