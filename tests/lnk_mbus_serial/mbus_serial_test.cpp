// The serial port layer on a pseudo-terminal pair: the layer opens the
// slave side by its path, the test plays the line on the master side and
// reads the applied settings back with tcgetattr on its own slave descriptor.
#include "ser_ux.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// A pseudo-terminal forces 8 data bits without parity whatever is asked and
// has no output queue to discard, so the settings and flush selectors the
// layer hands to the kernel are recorded here on their way through.
namespace {
termios g_last_applied{};
int g_last_flush = -1;
}  // namespace

extern "C" int tcsetattr(int fd, int action, const termios* tio) {
    using Real = int (*)(int, int, const termios*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (tio != nullptr) g_last_applied = *tio;
    return real(fd, action, tio);
}

extern "C" int tcflush(int fd, int selector) {
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcflush"));
    g_last_flush = selector;
    return real(fd, selector);
}

namespace {

using Clock_t = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Pty {
public:
    Pty() {
        if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const char* path() const { return name_; }
    termios Settings() const {
        termios tio{};
        EXPECT_EQ(tcgetattr(slave_, &tio), 0);
        return tio;
    }
    // What the layer wrote, as far as it arrives within the time.
    std::string ReadMaster(milliseconds within) const {
        std::string got;
        const auto deadline = Clock_t::now() + within;
        char buf[256];
        while (Clock_t::now() < deadline) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master_, &set);
            timeval wait{0, 20000};
            if (select(master_ + 1, &set, nullptr, nullptr, &wait) > 0) {
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    void WriteMaster(std::string_view bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    char name_[128] = {};
};

// Every case opens port 3 (or the port it names) and leaves it closed again.
class SerialTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(ComInitUX(kPort, pty.path()), 0); }
    void TearDown() override { ComClose(kPort); }
    static constexpr char kPort = 3;
    Pty pty;
};

long ElapsedMs(Clock_t::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock_t::now() - since).count());
}

TEST(BaudTable, MapsEveryListedRateAndRefusesOthers) {
    const struct {
        int32_t baud;
        int32_t flag;
    } cases[] = {
        {0, B0},           {50, B50},         {75, B75},       {110, B110},     {134, B134},     {150, B150},
        {200, B200},       {300, B300},       {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
        {230400, B230400}, {460800, B460800}, {2500, -1},      {-2400, -1},     {921600, -1},    {1, -1}};
    for (const auto& c : cases) EXPECT_EQ(baud2flag_qx(c.baud), c.flag) << c.baud;
}

TEST_F(SerialTest, LineSettingsReadBack) {
    const struct {
        int32_t speed;
        char databits, stopbits, parity;
        speed_t speed_flag;
        tcflag_t size, parity_bits;
        int32_t delay;
    } cases[] = {
        {2400, 8, 1, 'E', B2400, CS8, PARENB, 4},
        {9600, 8, 1, 'e', B9600, CS8, PARENB, 1},
        {300, 7, 2, 'O', B300, CS7, PARENB | PARODD, 36},
        {1200, 6, 1, 'o', B1200, CS6, PARENB | PARODD, 7},
        {38400, 5, 1, 'N', B38400, CS5, 0, 0},
        {4800, 9, 1, 'x', B4800, CS8, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_EQ(ComSetState(kPort, c.speed, c.databits, c.stopbits, c.parity), 0);
        const termios tio = pty.Settings();
        EXPECT_EQ(cfgetospeed(&tio), c.speed_flag);
        EXPECT_EQ(cfgetispeed(&tio), c.speed_flag);
        const tcflag_t asked = g_last_applied.c_cflag;
        EXPECT_EQ(cfgetospeed(&g_last_applied), c.speed_flag);
        EXPECT_EQ(asked & CSIZE, c.size);
        EXPECT_EQ(asked & (PARENB | PARODD), c.parity_bits);
        EXPECT_EQ(asked & CSTOPB, 0u) << "the line always uses one stop bit";
        EXPECT_EQ(asked & CRTSCTS, 0u);
        EXPECT_EQ(MiniComData[static_cast<int>(kPort)].TioAkt.c_cflag, asked);
        EXPECT_EQ(tio.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
        EXPECT_EQ(tio.c_cflag & CLOCAL, static_cast<tcflag_t>(CLOCAL));
        // Raw: no line editing, echo, translation or flow control.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IXON | IXOFF | ISTRIP), 0u);
        EXPECT_EQ(tio.c_iflag & IGNPAR, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(MiniComData[static_cast<int>(kPort)].Delay, c.delay);
    }
}

TEST_F(SerialTest, XonXoffAddsSoftwareFlowControl) {
    ASSERT_EQ(ComSetStateXonXoff(kPort, 2400, 8, 1, 'E'), 0);
    const termios tio = pty.Settings();
    EXPECT_EQ(g_last_applied.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(tio.c_cc[VSTART], 0x11);
    EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B2400));
}

// An unknown rate must not spill the -1 of the table look-up into the
// control flags (which would switch on odd parity, every size bit, ...).
TEST_F(SerialTest, UnknownRateSetsNoStrayFlags) {
    ASSERT_EQ(ComSetState(kPort, 2500, 8, 1, 'E'), 0);
    const termios tio = g_last_applied;
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B0));
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(MiniComData[static_cast<int>(kPort)].Delay, 4);
}

TEST(SerialPort, PortNotOpenOrOutOfRangeIsLeftAlone) {
    Pty pty;
    // Opening port 0 clears the table on the first call; port 6 stays closed.
    ASSERT_GE(ComInitUX(0, pty.path()), 0);
    ComClose(0);
    const termios before = pty.Settings();
    EXPECT_EQ(MiniComData[6].ComHand, -1);
    EXPECT_EQ(ComSetState(6, 2400, 8, 1, 'E'), 0);
    EXPECT_EQ(ComSetStateXonXoff(6, 2400, 8, 1, 'E'), 0);
    ComBufClear(6, 1);
    ComReset(6);
    ComClose(6);
    EXPECT_EQ(ComWriteString(6, 3, "abc"), -1);
    unsigned char byte = 0;
    EXPECT_NE(RS_RXInTime(6, &byte, 10), 1);
    EXPECT_EQ(MiniComData[6].ComHand, -1);
    EXPECT_EQ(MiniComData[6].TXCount, 0u);
    const termios after = pty.Settings();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    // Port numbers beyond the table of eight are refused, never indexed.
    for (const char port : {char{8}, char{100}, static_cast<char>(-1)}) {
        EXPECT_EQ(ComInitUX(port, pty.path()), -1) << int{port};
        EXPECT_EQ(ComSetState(port, 2400, 8, 1, 'E'), 0);
        EXPECT_EQ(ComWriteString(port, 1, "x"), -1);
        ComBufClear(port, 0);
        ComClose(port);
        ComReset(port);
    }
    EXPECT_EQ(ComInitUX(1, nullptr), -1);
    EXPECT_EQ(ComInitUX(1, "/nonexistent/tty"), -1);
    EXPECT_EQ(MiniComData[1].ComHand, -1);
}

// As at the start of a process, before any port was opened: the zeroed table
// must not pass descriptor 0 (standard input, here a terminal) off as a port.
TEST(SerialPort, UntouchedTableUsesNoDescriptor) {
    Pty pty;
    const int slave = open(pty.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    const termios before = pty.Settings();
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(slave, 0), 0);
    std::array<MiniCom, kMiniComPorts> saved_table;
    std::memcpy(saved_table.data(), MiniComData, sizeof MiniComData);
    const int saved_first = FirstInitDone;
    std::memset(static_cast<void*>(MiniComData), 0, sizeof MiniComData);
    FirstInitDone = 0;

    const int set = ComSetState(6, 2400, 8, 1, 'E');
    const int written = ComWriteString(6, 3, "abc");
    ComBufClear(6, 1);
    ComReset(6);
    const bool stdin_open = fcntl(0, F_GETFD) != -1;

    std::memcpy(MiniComData, saved_table.data(), sizeof MiniComData);
    FirstInitDone = saved_first;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(slave);

    EXPECT_EQ(set, 0);
    EXPECT_EQ(written, -1);
    EXPECT_TRUE(stdin_open);
    EXPECT_EQ(pty.ReadMaster(milliseconds(50)), "");
    const termios after = pty.Settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(SerialPort, SecondOpenWarnsAndClosesTheFirst) {
    Pty pty;
    const int first = ComInitUX(2, pty.path());
    ASSERT_GE(first, 0);
    testing::internal::CaptureStderr();
    const int second = ComInitUX(2, pty.path());
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_GE(second, 0);
    EXPECT_EQ(warning, "WARN: Com already Open handle=" + std::to_string(first) + ", closed automatically\n");
    // The first descriptor is gone: either closed, or its number reused by the second open.
    EXPECT_TRUE(second == first || fcntl(first, F_GETFD) == -1);
    EXPECT_EQ(MiniComData[2].ComHand, second);
    EXPECT_STREQ(MiniComData[2].DeviceName, pty.path());
    ComClose(2);
    EXPECT_EQ(MiniComData[2].ComHand, -1);
    EXPECT_EQ(fcntl(second, F_GETFD), -1);
}

TEST(SerialPort, LongDevicePathIsCutTo99Characters) {
    const std::string path = "/dev/" + std::string(200, 'x');
    EXPECT_EQ(ComInitUX(4, path.c_str()), -1);
    EXPECT_EQ(std::strlen(MiniComData[4].DeviceName), 99u);
    EXPECT_EQ(std::string(MiniComData[4].DeviceName), path.substr(0, 99));
}

// A descriptor closed behind the layer's back: the close fails, and the layer
// must forget the number rather than keep it and later close whatever file
// has been given that number since.
TEST(SerialPort, FailedCloseForgetsTheDescriptor) {
    Pty pty;
    const int fd = ComInitUX(5, pty.path());
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStdout();  // before the number is free again
    ASSERT_EQ(close(fd), 0);
    ComClose(5);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("ERROR: can't close " + std::to_string(fd)), std::string::npos);
    EXPECT_EQ(MiniComData[5].ComHand, -1);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const int again = ComInitUX(5, pty.path());
    EXPECT_GE(again, 0);
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "an unrelated descriptor was closed";
    ComClose(5);
    close(other);
}

TEST_F(SerialTest, WriteSendsTheBytesAndCountsThem) {
    ASSERT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    const unsigned char frame[] = {0x10, 0x40, 0x05, 0x45, 0x16};
    const uint32_t before = MiniComData[static_cast<int>(kPort)].TXCount;
    EXPECT_EQ(ComWriteString(kPort, 5, frame), 5);
    EXPECT_EQ(ComWriteString(kPort, 2, "\x00\xff"), 2);
    EXPECT_EQ(MiniComData[static_cast<int>(kPort)].TXCount - before, 7u);
    EXPECT_EQ(pty.ReadMaster(milliseconds(100)), std::string("\x10\x40\x05\x45\x16\x00\xff", 7));
}

TEST_F(SerialTest, ByteReadsHonourTheirTimeOut) {
    ASSERT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    unsigned char byte = 0;

    // Silence: 0 after the time-out, not before and not much later.
    auto start = Clock_t::now();
    EXPECT_EQ(RS_RXInTime(kPort, &byte, 300), 0);
    EXPECT_GE(ElapsedMs(start), 295);
    EXPECT_LT(ElapsedMs(start), 1500);

    // A byte that arrives ends the wait at once, even under a long time-out.
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty.WriteMaster("\xe5");
    });
    start = Clock_t::now();
    EXPECT_EQ(RS_RXInTime(kPort, &byte, 4000), 1);
    const long waited = ElapsedMs(start);
    sender.join();
    EXPECT_EQ(byte, 0xE5);
    EXPECT_GE(waited, 90);
    EXPECT_LT(waited, 2000);

    // Bytes are passed through unchanged, 0x00, CR, XON and 0xFF included.
    const std::string raw("\x00\x0d\x0a\x11\x13\xff\x68", 7);
    pty.WriteMaster(raw);
    std::string got;
    while (got.size() < raw.size() && RS_RXInTime(kPort, &byte, 200) == 1) got.push_back(static_cast<char>(byte));
    EXPECT_EQ(got, raw);

    // Zero time-out: only what is there already.
    start = Clock_t::now();
    EXPECT_EQ(RS_RXInTime(kPort, &byte, 0), 0);
    EXPECT_LT(ElapsedMs(start), 500);
}

TEST_F(SerialTest, ReadExAndReadFile) {
    ASSERT_EQ(ComSetState(kPort, 9600, 8, 1, 'N'), 0);
    const int fd = MiniComData[static_cast<int>(kPort)].ComHand;
    unsigned char buf[16] = {};
    pty.WriteMaster("hello");
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(readEx(fd, buf, 3, 100), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "hel");
    uint32_t count = 99;
    EXPECT_EQ(ReadFile(fd, buf, sizeof buf, &count, nullptr), 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "lo");

    // ReadFile waits 100 ms for nothing.
    const auto start = Clock_t::now();
    count = 99;
    EXPECT_EQ(ReadFile(fd, buf, sizeof buf, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(ElapsedMs(start), 95);
    EXPECT_LT(ElapsedMs(start), 1500);

    // Errors are -1 and no count.
    count = 99;
    EXPECT_EQ(ReadFile(-1, buf, sizeof buf, &count, nullptr), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(readEx(-1, buf, 1, 10), -1);
    EXPECT_EQ(readEx(FD_SETSIZE + 5, buf, 1, 10), -1);
}

TEST_F(SerialTest, BufClearKinds) {
    ASSERT_EQ(ComSetState(kPort, 2400, 8, 1, 'E'), 0);
    unsigned char byte = 0;

    // Kind 1: bytes already received are gone, later ones still arrive.
    pty.WriteMaster("abc");
    std::this_thread::sleep_for(milliseconds(50));
    ComBufClear(kPort, 1);
    EXPECT_EQ(RS_RXInTime(kPort, &byte, 100), 0);
    pty.WriteMaster("d");
    EXPECT_EQ(RS_RXInTime(kPort, &byte, 500), 1);
    EXPECT_EQ(byte, 'd');

    // Every other kind discards unsent output (which a pseudo-terminal does
    // not hold, so the selector is checked), and leaves received input alone.
    for (const int32_t kind : {1, 0, 2, -1}) {
        pty.WriteMaster("e");
        std::this_thread::sleep_for(milliseconds(30));
        ComBufClear(kPort, kind);
        EXPECT_EQ(g_last_flush, kind == 1 ? TCIFLUSH : TCOFLUSH) << kind;
        EXPECT_EQ(RS_RXInTime(kPort, &byte, 50), kind == 1 ? 0 : 1) << kind;
    }
}

TEST(SerialPort, ResetRestoresTheSettingsFound) {
    Pty pty;
    // Distinctive settings of whoever used the line before.
    {
        int fd = open(pty.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS7 | PARENB | PARODD;
        tio.c_lflag |= ICANON | ECHO;
        tio.c_iflag |= ICRNL;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
        close(fd);
    }
    const termios found = pty.Settings();
    ASSERT_GE(ComInitUX(7, pty.path()), 0);
    ASSERT_EQ(ComSetState(7, 2400, 8, 1, 'E'), 0);
    const termios applied = pty.Settings();
    ASSERT_NE(applied.c_cflag, found.c_cflag);
    ASSERT_NE(applied.c_lflag, found.c_lflag);

    ComReset(7);
    EXPECT_EQ(MiniComData[7].ComHand, -1);
    const termios restored = pty.Settings();
    EXPECT_EQ(restored.c_cflag, found.c_cflag);
    EXPECT_EQ(restored.c_lflag, found.c_lflag);
    EXPECT_EQ(restored.c_iflag, found.c_iflag);
    EXPECT_EQ(restored.c_oflag, found.c_oflag);
    EXPECT_EQ(cfgetospeed(&restored), static_cast<speed_t>(B19200));
    EXPECT_EQ(std::memcmp(restored.c_cc, found.c_cc, sizeof found.c_cc), 0);
}

TEST(SerialPort, ClockCountsMillisecondsAndWraps) {
    const int32_t first = Clock();
    std::this_thread::sleep_for(milliseconds(120));
    const int32_t second = Clock();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 4096 * 1000);
    EXPECT_LT(second, 4096 * 1000);
    const int32_t step = (second - first + 4096 * 1000) % (4096 * 1000);
    EXPECT_GE(step, 115);
    EXPECT_LT(step, 1500);
}

}  // namespace
