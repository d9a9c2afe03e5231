// A scripted M-Bus peer on a pseudo-terminal pair: the link opens the slave
// side as its serial device; the peer reads each request from the master side
// and answers as the step says.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mbus_test {

using Bytes = std::vector<unsigned char>;

// A long frame around the user data (C field first): 68 L L 68 ... CS 16.
inline Bytes LongFrame(const Bytes& ud) {
    Bytes f = {0x68, static_cast<unsigned char>(ud.size()), static_cast<unsigned char>(ud.size()), 0x68};
    unsigned sum = 0;
    for (const unsigned char b : ud) sum += b;
    f.insert(f.end(), ud.begin(), ud.end());
    f.push_back(static_cast<unsigned char>(sum & 0xFF));
    f.push_back(0x16);
    return f;
}

// User data of an answer: C 08, the address, CI 72, identification
// 12345678, maker AAA, version 1, medium 7, access number 1, the status byte,
// signature 0, then the records.
inline Bytes UserData(unsigned char address, unsigned char status, const Bytes& records) {
    Bytes ud = {0x08, address, 0x72, 0x78, 0x56, 0x34, 0x12, 0x21, 0x04, 0x01, 0x07, 0x01, status, 0x00, 0x00};
    ud.insert(ud.end(), records.begin(), records.end());
    return ud;
}

struct Step {
    size_t expect = 0;      // request bytes to read
    Bytes reply;            // sent after the request (and its echo)
    bool echo = false;      // return the request first, as a two-wire converter does
    int corrupt_echo = -1;  // index of an echo byte to invert
};

class ScriptedPeer {
public:
    ScriptedPeer() {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        device_ = name;
    }
    ~ScriptedPeer() {
        Finish();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const std::string& device() const { return device_; }

    // Plays the steps in a thread of its own.
    void Play(std::vector<Step> steps) {
        Finish();
        received_.assign(steps.size(), Bytes{});
        worker_ = std::thread([this, steps = std::move(steps)] {
            for (size_t i = 0; i < steps.size(); ++i) {
                const Step& s = steps[i];
                if (!ReadExactly(s.expect, &received_[i])) return;
                if (s.echo) {
                    Bytes echo = received_[i];
                    if (s.corrupt_echo >= 0) echo[static_cast<size_t>(s.corrupt_echo)] ^= 0xFF;
                    Write(echo);
                }
                Write(s.reply);
            }
        });
    }

    // Waits for the script to end and returns what each step received.
    std::vector<Bytes> Finish() {
        if (worker_.joinable()) worker_.join();
        return received_;
    }

private:
    bool ReadExactly(size_t count, Bytes* out) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out->size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            unsigned char byte = 0;
            if (read(master_, &byte, 1) != 1) return false;
            out->push_back(byte);
        }
        return true;
    }
    void Write(const Bytes& bytes) {
        if (!bytes.empty() && write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ADD_FAILURE() << "peer write failed";
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string device_;
    std::thread worker_;
    std::vector<Bytes> received_;
};

}  // namespace mbus_test
