// One client connection of the reference server: the text login, then data
// frames answered with a result code, with the test switches that make the
// server misbehave on purpose.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "arcsrv_store.hpp"

namespace arcsrv {

// Result codes in the answers.
inline constexpr int32_t kRefused = -1;    // --refuse-rows
inline constexpr int32_t kMalformed = -2;  // frame does not parse
inline constexpr int32_t kStoreFailed = -3;

struct Switches {
    bool refuse_login = false;
    long refuse_rows = 0;        // archive value frames refused; -1 all
    long stall_ms = 0;           // answer delay
    long stall_frames = 1;       // data frames that stall
    long close_mid_frame = 0;    // the k-th data frame is cut off (0: never)
    bool short_answers = false;  // 8-byte answers
    bool garbage_answers = false;
};

struct Shared {
    Store* store = nullptr;
    std::map<std::string, std::string> users;  // name -> password
    Switches switches;
    std::atomic<long> data_frames{0};  // across all connections
    std::atomic<long> refused_rows{0};
};

// Serves one accepted connection until the peer closes, a protocol error, or
// stop becomes true; closes fd.
void Serve(int fd, const std::string& peer, Shared* shared, const std::atomic<bool>* stop);

// Thread-safe line on standard output.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace arcsrv
