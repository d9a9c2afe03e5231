/*
 * Runs one client connection of the reference server: a text login checked against the shared user
 * map, then a loop that reads a fixed-length header and the rest of the frame, parses it and
 * answers each frame with a result code. Every wait polls in kPollMs slices, so the shared stop
 * flag ends a blocked read within one slice. The Switches in Shared bend this path for tests. The
 * data_frames counter, shared by all connections, numbers frames for the stall and mid-frame
 * switches. Say serializes log lines from all session threads through one mutex.
 */
#include "arcsrv_session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace arcsrv {
namespace {

// Poll slice: the stop flag and any deadline are checked only between slices.
constexpr int kPollMs = 200;
// The first bytes of a login may take up to 30 s; after that ReadLogin shortens the wait for each
// further chunk.
constexpr int kLoginWaitMs = 30000;
constexpr int kLoginRestMs = 20;

// A function-local static, so the mutex exists before the first Say from any thread.
std::mutex& OutputMutex() {
    static std::mutex m;
    return m;
}

// Waits until fd is readable; false on stop, timeout (ms, -1 none) or error.
bool WaitReadable(int fd, const std::atomic<bool>* stop, int timeout_ms) {
    // With timeout_ms of -1 this deadline lies in the past but is never consulted, because the
    // check below requires timeout_ms >= 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kPollMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

// Reads exactly size bytes; false on end, error or stop.
bool ReadExact(int fd, uint8_t* out, size_t size, const std::atomic<bool>* stop) {
    size_t got = 0;
    while (got < size) {
        // Waits without a deadline, so only the stop flag, a peer close or an error ends a slow
        // frame.
        if (!WaitReadable(fd, stop, -1)) return false;
        const ssize_t n = recv(fd, out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means the peer closed before size bytes arrived.
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

bool SendAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Answer(int fd, const Switches& sw, uint32_t code, int32_t result) {
    // short_answers sends only the first 8 bytes of a correct answer, to exercise the client's
    // length checks.
    if (sw.short_answers) {
        const auto full = arc::BuildAnswer(code, result);
        return SendAll(fd, full.data(), 8);
    }
    if (sw.garbage_answers) {
        static constexpr char kGarbage[] = "garbage garbage garbage garbage garbage garbage garbage garbag";
        // sizeof includes the terminating NUL, so that byte is sent too.
        return SendAll(fd, kGarbage, sizeof kGarbage);
    }
    const auto answer = arc::BuildAnswer(code, result);
    return SendAll(fd, answer.data(), answer.size());
}

// The login text: whatever arrives until it holds its two commas (or the
// limit is reached).  Empty when nothing usable arrived.
std::string ReadLogin(int fd, const std::atomic<bool>* stop) {
    std::string text;
    char buffer[arc::kLoginRequestMax];
    int wait_ms = kLoginWaitMs;
    while (text.size() < arc::kLoginRequestMax && WaitReadable(fd, stop, wait_ms)) {
        // Never asks for more than the remaining room, so text stops at kLoginRequestMax bytes.
        const ssize_t n = recv(fd, buffer, arc::kLoginRequestMax - text.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        // The login comes in one piece; a split rest follows at once.
        size_t commas = 0;
        for (const char c : text) commas += c == ',' ? 1 : 0;
        // Once the text holds two commas, only a short pause is allowed for a split tail; before
        // that, each further chunk gets one poll slice.
        wait_ms = commas >= 2 ? kLoginRestMs : kPollMs;
    }
    return text;
}

}  // namespace

void Say(const char* format, ...) {
    const std::lock_guard<std::mutex> lock(OutputMutex());
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Serve(int fd, const std::string& peer, Shared* shared, const std::atomic<bool>* stop) {
    const Switches& sw = shared->switches;
    const std::string login = ReadLogin(fd, stop);
    std::string user;
    std::string scrambled;
    bool accepted = false;
    if (!arc::ParseLoginRequest(login, &user, &scrambled)) {
        Say("qx_arcsrv: %s: malformed login request (%zu bytes)", peer.c_str(), login.size());
    } else if (sw.refuse_login) {
        Say("qx_arcsrv: %s: login of %s refused (test switch)", peer.c_str(), user.c_str());
    } else {
        const auto it = shared->users.find(user);
        // Accepted only if the user exists and its stored password equals the unscrambled one; an
        // unknown user is refused like a wrong password.
        accepted = it != shared->users.end() && it->second == arc::Unscramble(scrambled);
        Say("qx_arcsrv: %s: login of %s %s", peer.c_str(), user.c_str(), accepted ? "accepted" : "refused");
    }
    // No reply when nothing arrived at all; any non-empty text, even a malformed one, gets a
    // reply.
    if (!login.empty()) {
        const char* reply = accepted ? "OK Login" : "ERROR Login";
        SendAll(fd, reply, std::strlen(reply));
    }
    if (!accepted) {
        close(fd);
        return;
    }

    // Reused for every frame: shrunk to the header, then grown to the frame's total length.
    std::vector<uint8_t> buffer(arc::kHeaderLength);
    std::string error;
    while (!stop->load()) {
        buffer.resize(arc::kHeaderLength);
        if (!ReadExact(fd, buffer.data(), arc::kHeaderLength, stop)) break;
        arc::FrameHeader header;
        const arc::FrameError head = arc::CheckHeader(buffer, &header);
        if (head != arc::FrameError::kNone) {
            // The length can't be trusted: answer, then drop the connection.
            Say("qx_arcsrv: %s: malformed frame: %s", peer.c_str(), arc::FrameErrorText(head));
            Answer(fd, sw, header.function, kMalformed);
            break;
        }
        // Numbered across all connections, so the switches count frames server-wide; with
        // close_mid_frame 3, whichever connection brings the third frame is cut.
        const long number = ++shared->data_frames;
        buffer.resize(header.total_length);
        const size_t payload = header.total_length - arc::kHeaderLength;
        if (sw.close_mid_frame > 0 && number == sw.close_mid_frame) {
            // Reads only half the payload, e.g. 20 of 40 bytes, then closes without answering.
            ReadExact(fd, buffer.data() + arc::kHeaderLength, payload / 2, stop);
            Say("qx_arcsrv: %s: closing in the middle of frame %ld (test switch)", peer.c_str(), number);
            break;
        }
        if (!ReadExact(fd, buffer.data() + arc::kHeaderLength, payload, stop)) break;
        arc::Frame frame;
        const arc::FrameError parsed = arc::ParseFrame(buffer, &frame);
        // The stall comes after the full read and before the answer, so the client sees a slow
        // reply; with stall_frames 1, only the server's first frame waits.
        if (sw.stall_ms > 0 && number <= sw.stall_frames) {
            Say("qx_arcsrv: %s: stalling %ld ms on frame %ld (test switch)", peer.c_str(), sw.stall_ms, number);
            std::this_thread::sleep_for(std::chrono::milliseconds(sw.stall_ms));
        }
        int32_t result = 0;
        if (parsed != arc::FrameError::kNone) {
            Say("qx_arcsrv: %s: malformed frame: %s", peer.c_str(), arc::FrameErrorText(parsed));
            result = kMalformed;
        } else if (frame.header.function == arc::kArchiveValues && sw.refuse_rows != 0 &&
                   (sw.refuse_rows < 0 || shared->refused_rows.load() < sw.refuse_rows)) {
            // With refuse_rows 2, the first two archive-value frames server-wide are refused and
            // later ones pass; -1 refuses all of them, and other functions are never refused here.
            ++shared->refused_rows;
            Say("qx_arcsrv: %s: archive row %s refused (test switch)", peer.c_str(),
                FormatSlot(SlotSeconds(frame.time)).c_str());
            result = kRefused;
        } else if (!shared->store->Put(frame, int64_t(std::time(nullptr)), &error)) {
            Say("qx_arcsrv: %s: store failed: %s", peer.c_str(), error.c_str());
            result = kStoreFailed;
        } else {
            // Success answers with the number of values in the frame.
            result = frame.n;
        }
        // A failed send ends the session; every exit from the loop reaches the close below.
        if (!Answer(fd, sw, header.function, result)) break;
    }
    close(fd);
}

}  // namespace arcsrv
