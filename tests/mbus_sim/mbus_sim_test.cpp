// The simulated M-Bus seen from the master's side of its pseudo-terminal:
// telegrams go out through the link's serial layer, answers are checked
// byte for byte.
#include "process.hpp"
#include "sandbox.hpp"
#include "ser_ux.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
// Port table index the Sim class opens on the simulator's device.
constexpr char kPort = 0;

// Sum modulo 256 of the bytes from index from up to but not including to; with from 4 it is a
// frame's checksum, which starts at the C field after the four-byte header.
uint8_t Sum(const Bytes& bytes, size_t from, size_t to) {
    unsigned sum = 0;
    for (size_t i = from; i < to; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Checksum c + a cut to eight bits, e.g. Nke(5) is 10 40 05 45 16 with 0x40 + 0x05 = 0x45.
Bytes Short(uint8_t c, uint8_t a) { return {0x10, c, a, static_cast<uint8_t>(c + a), 0x16}; }
Bytes Nke(uint8_t a) { return Short(0x40, a); }
Bytes ReqUd2(uint8_t a) { return Short(0x7B, a); }

// Selection by secondary address: identification digits, manufacturer, version, medium.
Bytes Select(uint32_t id, uint16_t manufacturer = 0xFFFF, uint8_t version = 0xFF, uint8_t medium = 0xFF) {
    // L = 0x0B counts C, A and CI plus the eight address bytes; C 0x53, address 0xFD (253), CI
    // 0x52. The 0xFF defaults leave manufacturer, version and medium open.
    Bytes f{0x68, 0x0B, 0x0B, 0x68, 0x53, 0xFD, 0x52};
    // Identification lowest byte first, so 0x12345678 goes out as 78 56 34 12.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(id >> (8 * i)));
    f.push_back(static_cast<uint8_t>(manufacturer));
    f.push_back(static_cast<uint8_t>(manufacturer >> 8));
    f.push_back(version);
    f.push_back(medium);
    f.push_back(Sum(f, 4, f.size()));
    f.push_back(0x16);
    return f;
}

// A long frame around the user data (C field onwards).
Bytes Long(const Bytes& user) {
    // Both length bytes are the user data size, which must fit in one byte.
    Bytes f{0x68, static_cast<uint8_t>(user.size()), static_cast<uint8_t>(user.size()), 0x68};
    f.insert(f.end(), user.begin(), user.end());
    f.push_back(Sum(user, 0, user.size()));
    f.push_back(0x16);
    return f;
}

bool WellFormed(const Bytes& f) {
    // At least 9 bytes, the 6 of framing plus C, A and CI; the length byte must equal size less 6,
    // and the checksum covers index 4 up to the checksum byte.
    return f.size() >= 9 && f[0] == 0x68 && f[3] == 0x68 && f[1] == f[2] && f.size() == f[1] + 6u &&
           f[f.size() - 2] == Sum(f, 4, f.size() - 2) && f.back() == 0x16;
}

// Two hex digits and a space need three characters plus the terminator, hence four; the same text
// is written into the answer files used below.
std::string ToHex(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

// Starts the simulator, reads its first output line ("PTY" and the device path) and opens port 0
// on that device at 2400 baud 8E1; the destructor hands the port to ComReset, which restores the
// settings found and closes it.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) : process_(QX_PROGRAM_QX_MBUS_SIM, std::move(args)) {
        // Without a line within five seconds the test fails and the port is never opened.
        if (!process_.WaitForStdout("\n", milliseconds(5000))) {
            ADD_FAILURE() << "no device line: " << process_.Stderr();
            return;
        }
        std::istringstream out(process_.Stdout());
        std::string word;
        out >> word >> device_;
        EXPECT_EQ(word, "PTY");
        EXPECT_GE(ComInitUX(kPort, device_.c_str()), 0);
        EXPECT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    }
    ~Sim() { ComReset(kPort); }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Sends the frame and collects what comes back until the line stays
    // quiet for quiet_ms (the first byte may take up to first_ms).
    Bytes Exchange(const Bytes& frame, int first_ms = 200, int quiet_ms = 60) {
        // Kind 1 discards input already received, so leftovers of an earlier exchange cannot be
        // taken for this answer.
        ComBufClear(kPort, 1);
        EXPECT_EQ(ComWriteString(kPort, static_cast<int32_t>(frame.size()), frame.data()),
                  static_cast<int>(frame.size()));
        Bytes got;
        unsigned char byte = 0;
        while (RS_RXInTime(kPort, &byte, got.empty() ? first_ms : quiet_ms) == 1) got.push_back(byte);
        return got;
    }
    qx_test::Process& process() { return process_; }

private:
    qx_test::Process process_;
    std::string device_;
};

// The values the simulator says it put into its built answer number n.
std::vector<double> Announced(const std::string& out, const std::string& meter, int n) {
    std::istringstream lines(out);
    std::string line;
    const std::string head = "RSP " + meter + " " + std::to_string(n) + " ";
    while (std::getline(lines, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream values(line.substr(head.size()));
        std::vector<double> v;
        for (double x; values >> x;) v.push_back(x);
        return v;
    }
    return {};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Little-endian, e.g. 78 56 34 12 gives 0x12345678; identifications at or above 0x80000000 come
// out negative, so the cases cast those ids the same way.
int32_t Le32(const Bytes& f, size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(f[at]) | static_cast<uint32_t>(f[at + 1]) << 8 |
                                static_cast<uint32_t>(f[at + 2]) << 16 | static_cast<uint32_t>(f[at + 3]) << 24);
}

TEST(MBusSim, HelpAndVersionEndAtOnce) {
    for (const char* option : {"--help", "--version"}) {
        qx_test::Process p(QX_PROGRAM_QX_MBUS_SIM, {option});
        const auto status = p.WaitFor(milliseconds(5000));
        ASSERT_TRUE(status.has_value()) << option;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << option;
        EXPECT_NE(p.Stdout().find("qx_mbus_sim"), std::string::npos) << option;
    }
    // Invalid settings end the program with status 2 and a message naming the setting: a primary
    // address of 300, FIFO levels 0 and 65.
    qx_test::Process bad(QX_PROGRAM_QX_MBUS_SIM, {"--meter", "address=300"});
    const auto status = bad.WaitFor(milliseconds(5000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(bad.Stderr().find("address"), std::string::npos);
    for (const char* level : {"0", "65"}) {
        qx_test::Process fifo(QX_PROGRAM_QX_MBUS_SIM, {"--fifo", level});
        const auto fifo_status = fifo.WaitFor(milliseconds(5000));
        ASSERT_TRUE(fifo_status.has_value()) << level;
        EXPECT_EQ(WEXITSTATUS(*fifo_status), 2) << level;
        EXPECT_NE(fifo.Stderr().find("fifo"), std::string::npos) << level;
    }
}

TEST(MBusSim, PrimaryAddressingAndBuiltAnswers) {
    Sim sim({"--baud", "0", "--meter", "name=a,address=5,id=11223344", "--meter", "name=b,address=7,id=55667788"});

    EXPECT_EQ(sim.Exchange(Nke(5)), Bytes{0xE5});
    EXPECT_EQ(sim.Exchange(Nke(7)), Bytes{0xE5});
    EXPECT_EQ(sim.Exchange(Nke(9)), Bytes{}) << "no meter at 9";
    // A request with a wrong checksum is not answered.
    EXPECT_EQ(sim.Exchange(Bytes{0x10, 0x40, 0x05, 0x46, 0x16}), Bytes{});
    // Nor is noise or a long frame too short to hold its fields; the bus
    // stays usable after them.
    EXPECT_EQ(sim.Exchange(Bytes{0x68, 0x00, 0x00, 0x68, 0x00, 0x16}), Bytes{});
    EXPECT_EQ(sim.Exchange(Bytes{0x68, 0x01, 0x01, 0x68, 0x53, 0x53, 0x16}), Bytes{});
    EXPECT_EQ(sim.Exchange(Bytes{0xE5, 0xFF, 0x16, 0x68, 0x03, 0x04}), Bytes{});
    // The NKE after the bad frames shows the simulator still answers.
    EXPECT_EQ(sim.Exchange(Nke(5)), Bytes{0xE5});

    for (int n = 0; n < 2; ++n) {
        // Header: C 0x08 at 4, address at 5, CI 0x72 at 6, identification at 7 to 10, access
        // number at 15, status at 16; records start at 19.
        const Bytes answer = sim.Exchange(ReqUd2(7));
        ASSERT_TRUE(WellFormed(answer)) << ToHex(answer);
        EXPECT_EQ(answer[4], 0x08);
        EXPECT_EQ(answer[5], 7);
        EXPECT_EQ(answer[6], 0x72);
        EXPECT_EQ(Le32(answer, 7), 0x55667788);
        EXPECT_EQ(answer[16], 0) << "status";
        // Records: energy kWh, volume l, flow and return 0.1 C, power W, date.
        ASSERT_EQ(answer.size(), 19u + 6 + 6 + 4 + 4 + 6 + 6 + 2);
        EXPECT_EQ(Bytes(answer.begin() + 19, answer.begin() + 21), (Bytes{0x04, 0x06}));
        // The RSP line may appear after the bytes have gone out, so the test waits up to two
        // seconds for it.
        ASSERT_TRUE(
            qx_test::WaitUntil([&] { return !Announced(sim.process().Stdout(), "b", n).empty(); }, milliseconds(2000)));
        const std::vector<double> v = Announced(sim.process().Stdout(), "b", n);
        ASSERT_EQ(v.size(), 5u);
        // Sent energy times 1000 equals the announced value exactly; volume is sent as 1000 times
        // the announced value rounded, the temperatures as 10 times, e.g. 65.37 becomes 654, and
        // power is truncated.
        EXPECT_EQ(Le32(answer, 21) * 1000.0, v[0]);
        EXPECT_EQ(Le32(answer, 27), static_cast<int32_t>(v[1] * 1000.0 + 0.5));
        EXPECT_EQ(answer[33] | answer[34] << 8, static_cast<int>(v[2] * 10.0 + 0.5));
        EXPECT_EQ(answer[37] | answer[38] << 8, static_cast<int>(v[3] * 10.0 + 0.5));
        EXPECT_EQ(Le32(answer, 41), static_cast<int32_t>(v[4]));
        // The access number starts at 0 and rises with each answer.
        EXPECT_EQ(answer[15], n) << "access number counts";
    }
    EXPECT_NE(Announced(sim.process().Stdout(), "b", 0), Announced(sim.process().Stdout(), "b", 1))
        << "values change from answer to answer";
    EXPECT_EQ(sim.Exchange(ReqUd2(9)), Bytes{});
}

TEST(MBusSim, SelectionBySecondaryAddressWithWildcards) {
    Sim sim({"--baud", "0", "--meter", "name=a,address=none,id=12345678,manufacturer=ABC,version=3,medium=7", "--meter",
             "name=b,address=none,id=87654321"});
    // "ABC" as letters 1, 2, 3 in five-bit fields: 1·1024 + 2·32 + 3 = 1091 (0x0443).
    const uint16_t abc = static_cast<uint16_t>((1 << 10) | (2 << 5) | 3);
    // A nibble 0xF in the requested identification matches any digit there (…7F, FF…, …F6…); a
    // wrong digit, manufacturer or version selects nobody.
    const struct {
        Bytes select;
        int32_t id;  // of the meter that then answers at 253, 0: none
    } cases[] = {
        {Select(0x12345678), 0x12345678},
        {Select(0x87654321), static_cast<int32_t>(0x87654321)},
        {Select(0x1234567F), 0x12345678},
        {Select(0xFF345678), 0x12345678},
        {Select(0x8765432F, 0xFFFF, 0xFF, 0xFF), static_cast<int32_t>(0x87654321)},
        {Select(0x12345678, abc, 3, 7), 0x12345678},
        {Select(0x12345678, abc, 4, 0xFF), 0},
        {Select(0x12345678, static_cast<uint16_t>(abc + 1)), 0},
        {Select(0x12345679), 0},
        {Select(0x1234F678), 0x12345678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToHex(c.select));
        // Only a selection that finds a meter is acknowledged.
        EXPECT_EQ(sim.Exchange(c.select), c.id != 0 ? Bytes{0xE5} : Bytes{});
        // A request at 253 reaches only the selected meter, whose identification the answer
        // carries.
        const Bytes answer = sim.Exchange(ReqUd2(253));
        if (c.id == 0) {
            EXPECT_EQ(answer, Bytes{});
        } else {
            ASSERT_TRUE(WellFormed(answer)) << ToHex(answer);
            EXPECT_EQ(Le32(answer, 7), c.id);
        }
        // Released: the next request at 253 meets nobody.
        EXPECT_EQ(sim.Exchange(Nke(253)), c.id != 0 ? Bytes{0xE5} : Bytes{});
        EXPECT_EQ(sim.Exchange(ReqUd2(253)), Bytes{});
    }
    // A selection that names a meter deselects the one selected before.
    EXPECT_EQ(sim.Exchange(Select(0x12345678)), Bytes{0xE5});
    EXPECT_EQ(sim.Exchange(Select(0x87654321)), Bytes{0xE5});
    const Bytes answer = sim.Exchange(ReqUd2(253));
    ASSERT_TRUE(WellFormed(answer));
    EXPECT_EQ(Le32(answer, 7), static_cast<int32_t>(0x87654321));
}

TEST(MBusSim, EchoReturnsEverySentByteBeforeTheAnswer) {
    // With --echo every byte sent comes back before any answer; the meter at 2 never answers.
    Sim sim({"--baud", "0", "--echo", "--meter", "address=1", "--meter", "address=2,mode=silent"});
    const Bytes nke = Nke(1);
    Bytes expected = nke;
    expected.push_back(0xE5);
    EXPECT_EQ(sim.Exchange(nke), expected);
    // The converter echoes even when no meter answers.
    EXPECT_EQ(sim.Exchange(Nke(2)), Nke(2));
    EXPECT_EQ(sim.Exchange(ReqUd2(2)), ReqUd2(2));
    const Bytes got = sim.Exchange(ReqUd2(1));
    // The five echoed request bytes come first, then a complete answer.
    ASSERT_GT(got.size(), 5u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), ReqUd2(1));
    EXPECT_TRUE(WellFormed(Bytes(got.begin() + 5, got.end())));
    // Even broken input is echoed as it came.
    EXPECT_EQ(sim.Exchange(Bytes{0x01, 0x02, 0x03}), (Bytes{0x01, 0x02, 0x03}));
}

TEST(MBusSim, FaultyMeters) {
    qx_test::Sandbox sandbox;
    // A recorded answer of a meter at address 3, id 12345678, status 0.
    const Bytes recorded = Long({0x08, 0x03, 0x72, 0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, 0x07,
                                 0x55, 0x00, 0x00, 0x00, 0x04, 0x13, 0x39, 0x30, 0x00, 0x00});
    const std::string hex = (sandbox.root() / "meter.hex").string();
    qx_test::WriteFile(hex, ToHex(recorded) + "\n");

    // One meter per fault: silent, wrong checksum, a cut answer, status 0x04, 0xE5 instead of
    // data, and the recording as is or with status 0x10.
    Sim sim({"--baud", "0", "--meter", "name=silent,address=1,mode=silent", "--meter", "name=sum,address=2,mode=badsum",
             "--meter", "name=cut,address=3,mode=broken,answer=" + hex, "--meter", "name=err,address=4,status=0x04",
             "--meter", "name=e5,address=6,mode=e5", "--meter", "name=file,address=8,answer=" + hex, "--meter",
             "name=filestatus,address=9,answer=" + hex + ",status=0x10"});

    EXPECT_EQ(sim.Exchange(Nke(1)), Bytes{});
    EXPECT_EQ(sim.Exchange(ReqUd2(1)), Bytes{});
    EXPECT_EQ(sim.Exchange(Select(0xFFFFFFFF)), Bytes{0xE5}) << "the others answer a wildcard selection";
    // Releases the wildcard selection; its reply is not checked.
    sim.Exchange(Nke(253));

    Bytes answer = sim.Exchange(ReqUd2(2));
    ASSERT_GT(answer.size(), 9u);
    EXPECT_FALSE(WellFormed(answer));
    // Lowering the checksum by one makes the frame valid, so badsum sends a checksum exactly one
    // too high and every other byte right.
    answer[answer.size() - 2] = static_cast<uint8_t>(answer[answer.size() - 2] - 1);
    EXPECT_TRUE(WellFormed(answer)) << "only the checksum is wrong";

    // Broken mode sends the first half of the 27-byte recording, 13 bytes with integer division.
    EXPECT_EQ(sim.Exchange(ReqUd2(3)), Bytes(recorded.begin(), recorded.begin() + recorded.size() / 2));

    answer = sim.Exchange(ReqUd2(4));
    ASSERT_TRUE(WellFormed(answer));
    EXPECT_EQ(answer[16], 0x04);

    EXPECT_EQ(sim.Exchange(ReqUd2(6)), Bytes{0xE5});
    EXPECT_EQ(sim.Exchange(ReqUd2(8)), recorded) << "a recorded answer goes out as recorded";

    // A status with a recorded answer replaces byte 16 and the checksum is computed again over
    // index 4 to the checksum byte.
    Bytes with_status = recorded;
    with_status[16] = 0x10;
    with_status[with_status.size() - 2] = Sum(with_status, 4, with_status.size() - 2);
    EXPECT_EQ(sim.Exchange(ReqUd2(9)), with_status);

    // The recorded meter is found by the identification number in its answer.
    EXPECT_EQ(sim.Exchange(Select(0x12345678, 0x4024, 1, 7)), Bytes{0xE5});
    sim.Exchange(Nke(253));
}

TEST(MBusSim, PacesBytesAtTheLineSpeedAndDelaysAnswers) {
    Sim sim({"--baud", "2400", "--meter", "address=1,delay=100"});
    const auto start = std::chrono::steady_clock::now();
    const Bytes answer = sim.Exchange(ReqUd2(1));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(WellFormed(answer));
    // 5 request bytes and the answer at 11 bits each, plus the delay; the
    // collection ends 60 ms after the last byte.
    const double wire = static_cast<double>(5 + answer.size()) * 11.0 / 2400.0 + 0.100;
    EXPECT_GT(took, wire + 0.060 - 0.01);
    EXPECT_LT(took, wire + 0.060 + 0.25);

    const auto start_nke = std::chrono::steady_clock::now();
    // Only 20 ms of quiet: the NKE and the 0xE5 are 6 × 11 / 2400 ≈ 27.5 ms, plus 100 ms delay and
    // 20 ms, about 0.1475 s, less 10 ms.
    EXPECT_EQ(sim.Exchange(Nke(1), 1000, 20), Bytes{0xE5});
    const double nke = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_nke).count();
    EXPECT_GT(nke, 6 * 11.0 / 2400.0 + 0.100 + 0.020 - 0.01);
}

TEST(MBusSim, ReceiveFifoHandsTheBytesOverInGroupsAndTheRestWhenTheLineIsQuiet) {
    Sim sim({"--baud", "2400", "--fifo", "8", "--meter", "address=1"});
    const Bytes request = ReqUd2(1);
    // ReadFile is used directly instead of Exchange because Exchange's byte-by-byte reads would
    // hide the group sizes.
    ComBufClear(kPort, 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ComWriteString(kPort, static_cast<int32_t>(request.size()), request.data()), 5);

    // Each read takes what the line has handed over so far.
    Bytes answer;
    std::vector<size_t> groups;
    std::chrono::steady_clock::time_point last_group{};
    while (!WellFormed(answer) && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        uint8_t buf[512];
        uint32_t got = 0;
        // ReadFile gives 0 after 100 ms with nothing and -1 on error; both just retry until the
        // answer is complete or five seconds have passed.
        if (ReadFile(MiniComData[static_cast<int>(kPort)].ComHand, buf, sizeof buf, &got, nullptr) <= 0) continue;
        answer.insert(answer.end(), buf, buf + got);
        groups.push_back(got);
        last_group = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(WellFormed(answer)) << ToHex(answer);
    ASSERT_GE(groups.size(), 2u);
    // A reader that falls behind may find several groups at once, but never
    // a part of one; the last read ends with the rest below the level.
    for (size_t i = 0; i + 1 < groups.size(); ++i) EXPECT_EQ(groups[i] % 8, 0u) << "read " << i;
    // The rest comes only after four quiet byte times.
    const double byte = 11.0 / 2400.0;
    const double took = std::chrono::duration<double>(last_group - start).count();
    // The last group cannot come before all bytes, request included, have crossed the line, plus
    // four quiet byte times if a remainder is left; e.g. 53 bytes leave 5, giving 5 + 53 + 4 = 62
    // byte times ≈ 0.284 s, less 10 ms.
    EXPECT_GT(took, static_cast<double>(5 + answer.size() + (answer.size() % 8 ? 4 : 0)) * byte - 0.01);
}

TEST(MBusSim, HangUpReloadsTheSettingsFile) {
    qx_test::Sandbox sandbox;
    const std::string file = (sandbox.root() / "bus.ini").string();
    const std::string link = (sandbox.root() / "ttyMBUS").string();
    qx_test::WriteFile(file, "[bus]\nbaud = 0\nlink = " + link + "\n[meter]\nname = one\naddress = 4\n");
    Sim sim({"--config", file});
    char target[256] = {};
    // The simulator must have created the configured link as a symbolic link, which readlink
    // confirms.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.Exchange(Nke(4)), Bytes{0xE5});

    // The new file turns echo on and the meter silent, so after the reload an NKE returns only its
    // own echo.
    qx_test::WriteFile(file, "[bus]\nbaud = 0\necho = 1\n[meter]\nname = one\naddress = 4\nmode = silent\n");
    sim.process().Signal(SIGHUP);
    // Exchanging before the reload is reported could still meet the old settings.
    ASSERT_TRUE(sim.process().WaitForStdout("RELOAD 1 meters", milliseconds(3000)));
    EXPECT_EQ(sim.Exchange(Nke(4)), Nke(4)) << "echo on, the meter silent";

    // SIGTERM must end the program with status 0 and remove the link.
    sim.process().Signal(SIGTERM);
    const auto status = sim.process().WaitFor(milliseconds(3000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link is removed at the end";
}

// The demo's bus file: recorded answers found beside it, built meters by
// primary and by secondary address.
TEST(MBusSim, DemoBusFileServesItsMeters) {
    const std::string file = std::string(QX_TEST_SOURCE_DIR) + "/../tools/mbus_sim/demo_bus.ini";
    Sim sim({"--config", file, "--baud", "0"});
    // One METER line is expected for each of the six meters the bus file defines.
    EXPECT_TRUE(qx_test::WaitUntil([&] { return Count(sim.process().Stdout(), "METER ") == 6; }, milliseconds(2000)))
        << sim.process().Stdout();

    Bytes recorded;
    {
        std::istringstream hex(
            qx_test::ReadFile(std::string(QX_TEST_SOURCE_DIR) + "/../tools/mbus_sim/frames/kamstrup_multical_601.hex"));
        for (std::string byte; hex >> byte;) recorded.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    ASSERT_TRUE(WellFormed(recorded));
    // The meter at address 3 sends the recording unchanged; address 11 gets a built answer.
    EXPECT_EQ(sim.Exchange(ReqUd2(3)), recorded);
    EXPECT_TRUE(WellFormed(sim.Exchange(ReqUd2(11))));
    // Selection by identification and medium 0x07, manufacturer and version left open.
    EXPECT_EQ(sim.Exchange(Select(0x12345678, 0xFFFF, 0xFF, 0x07)), Bytes{0xE5});
    const Bytes water = sim.Exchange(ReqUd2(253));
    ASSERT_TRUE(WellFormed(water));
    // Index 14 is the medium byte, matching the selection's 0x07.
    EXPECT_EQ(water[14], 0x07);
}

}  // namespace
