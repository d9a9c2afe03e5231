// The M-Bus answer as it comes off the line: the frame checks, the fixed
// header and the polling's record walk into raw slots.  Never a read outside
// the received bytes, never an endless walk, whatever the meter sends.
//
// Input: the received bytes.  An input whose first byte is odd is taken as
// user data instead and wrapped into a well-formed long frame first, so the
// walk also sees answers that pass every check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mbus_konfi.hpp"
#include "mbus_poll.hpp"
#include "mbus_telegram.hpp"
#include "mbus_werte.hpp"

namespace {

std::vector<unsigned char> WrapIntoFrame(const uint8_t* ud, size_t size) {
    const size_t length = size < 255 ? size : 255;
    std::vector<unsigned char> frame = {0x68, static_cast<unsigned char>(length), static_cast<unsigned char>(length),
                                        0x68};
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) {
        frame.push_back(ud[i]);
        sum += ud[i];
    }
    frame.push_back(static_cast<unsigned char>(sum & 0xFF));
    frame.push_back(0x16);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VelmoSystem system{};
    static std::vector<Rohwerte> roh(4097);
    system.n_roh = 4096;
    MSys = &system;
    MRoh = roh.data();
    MBusKonfig.TimeOut = 60;

    std::vector<unsigned char> frame;
    if (size > 0 && (data[0] & 1) != 0) {
        frame = WrapIntoFrame(data + 1, size - 1);
    } else {
        frame.assign(data, data + size);
    }

    // The receive buffer of the polling: 300 bytes, 255 of them user data.
    std::vector<unsigned char> ud(300, 0);
    const int count = MBusCheckAnswer(frame.data(), static_cast<int32_t>(frame.size()), 255, ud.data());
    if (count > 0) {
        uint32_t ident = 0;
        char padr = 0, version = 0, medium = 0, status = 0;
        char manuf[4] = {};
        uint16_t sign = 0;
        MBusFixedHeaderM1(ud.data(), &ident, &padr, manuf, &version, &medium, &status, &sign);
        double value = 0.0;
        const int32_t valIdx = size > 1 ? -static_cast<int32_t>(data[size - 1]) : -1;
        MBusTakeRecords(std::span<const unsigned char>(ud.data(), static_cast<size_t>(count)), valIdx, 4000, 1.0,
                        &value);
    }

    // The walk over exactly the bytes received, checked or not.
    if (frame.size() > 4) {
        const std::vector<unsigned char> body(frame.begin() + 4, frame.end());
        int visits = 0;
        mbus::WalkRecords(body, [&](int, size_t, const mbus::Record& r) {
            if (r.length <= 0) __builtin_trap();
            return ++visits <= static_cast<int>(body.size());
        });
        if (visits > static_cast<int>(body.size())) __builtin_trap();
    }
    return 0;
}
