// A scripted archive server on 127.0.0.1 for the client's tests: takes one
// connection after another, records each login text and each frame, and
// answers as the test's script says (a result code, silence, a close, raw
// bytes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arc_protocol.hpp"

namespace arc_test {

// One scripted reaction to a frame. kResult sends an answer built from the frame and result. kRaw
// sends raw unchanged. kSilent sends nothing and waits for the next frame. kClose ends the
// connection.
struct Reply {
    enum Kind { kResult, kRaw, kSilent, kClose } kind = kResult;
    int32_t result = 0;
    std::string raw;

    static Reply Result(int32_t r) { return Reply{kResult, r, {}}; }
    static Reply Raw(std::string bytes) { return Reply{kRaw, 0, std::move(bytes)}; }
    static Reply Silent() { return Reply{kSilent, 0, {}}; }
    static Reply Close() { return Reply{kClose, 0, {}}; }
};

// One thread accepts and serves connections one after another. A further client waits in the
// listen backlog of 4 until the current connection ends.
class FakeServer {
public:
    // answer(index, frame bytes): the reply to the index-th frame (from 0,
    // counted over all connections).  login_answer: the reply to a login.
    explicit FakeServer(std::function<Reply(int, const std::vector<uint8_t>&)> answer = {},
                        std::string login_answer = "OK")
        : answer_(std::move(answer)), login_answer_(std::move(login_answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0, so bind takes a free port chosen by the kernel, and getsockname reads
        // it back into port_.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after the listener and port_ are ready.
        thread_ = std::thread([this] { Run(); });
    }
    // The thread polls in 20 ms steps and checks stop_ between them. The join therefore returns
    // soon after stop_ is set, and only then is the listener closed.
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // Returns a copy under the mutex, so a test may read while the server thread appends.
    std::vector<std::vector<uint8_t>> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::string> logins() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logins_;
    }
    int connections() const { return connections_; }
    // From now on a connection is closed right after its login answer.
    void CloseAfterLogin() { close_after_login_ = true; }

private:
    // True once poll reports the descriptor ready. False after stop_ or on a poll error other than
    // EINTR. A hang-up also counts as ready, and the following recv then returns 0.
    bool Readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 20);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }
    // Loops until n bytes have arrived. False on stop, error or an orderly close, and the caller
    // then drops the connection.
    bool ReadExact(int fd, uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (!Readable(fd)) return false;
            const ssize_t r = recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, which would end
    // the test process. The result is ignored.
    void Send(int fd, const void* p, size_t n) { (void)send(fd, p, n, MSG_NOSIGNAL); }

    void Run() {
        while (!stop_) {
            if (!Readable(listener_)) break;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            Serve(fd);
            close(fd);
        }
    }

    // The login is read in chunks until it holds two commas or reaches kLoginRequestMax bytes. The
    // whole last chunk is recorded as part of it.
    void Serve(int fd) {
        std::string login;
        while (login.size() < arc::kLoginRequestMax) {
            if (!Readable(fd)) return;
            char buf[8192];
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return;
            login.append(buf, size_t(r));
            size_t commas = 0;
            for (char c : login) commas += c == ',';
            if (commas >= 2) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            logins_.push_back(login);
        }
        Send(fd, login_answer_.data(), login_answer_.size());
        // After a refusing answer, or once CloseAfterLogin was called, the connection ends without
        // reading frames.
        if (login_answer_.find(arc::kLoginRefused) != std::string::npos || close_after_login_) return;
        for (;;) {
            std::vector<uint8_t> frame(arc::kHeaderLength);
            if (!ReadExact(fd, frame.data(), frame.size())) return;
            // The length at bytes 8..11 covers the header too. A value below the header length or
            // above MaxFrameLength ends the connection without a reply.
            const uint32_t total = arc::Load<uint32_t>(frame.data() + 8);
            if (total < arc::kHeaderLength || total > arc::MaxFrameLength()) return;
            frame.resize(total);
            if (!ReadExact(fd, frame.data() + arc::kHeaderLength, total - arc::kHeaderLength)) return;
            int index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The index counts frames over all connections, matching the recorded position in
                // frames_.
                index = int(frames_.size());
                frames_.push_back(frame);
            }
            // Without a script, every frame gets a result-0 answer.
            const Reply reply = answer_ ? answer_(index, frame) : Reply::Result(0);
            switch (reply.kind) {
                case Reply::kResult: {
                    // The 32-bit value at bytes 12..15 of the frame goes back into the answer
                    // together with the scripted result.
                    const auto a = arc::BuildAnswer(arc::Load<uint32_t>(frame.data() + 12), reply.result);
                    Send(fd, a.data(), a.size());
                    break;
                }
                case Reply::kRaw: Send(fd, reply.raw.data(), reply.raw.size()); break;
                case Reply::kSilent: break;
                case Reply::kClose: return;
            }
        }
    }

    std::function<Reply(int, const std::vector<uint8_t>&)> answer_;
    std::string login_answer_;
    int listener_ = -1;
    int port_ = 0;
    // The atomic fields are shared between the test thread and the server thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> close_after_login_{false};
    // mutex_ guards frames_ and logins_. It is mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<std::string> logins_;
    std::thread thread_;
};

// The parsed view of a recorded frame (the bytes must outlive it).
inline arc::Frame Parse(const std::vector<uint8_t>& bytes) {
    arc::Frame f;
    // ParseFrame's return value is not checked, so f stays as ParseFrame left it.
    arc::ParseFrame(bytes, &f);
    return f;
}

}  // namespace arc_test
