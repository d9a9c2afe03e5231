// Serial port layer on termios and select.
#include "ser_ux.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

MiniCom MiniComData[kMiniComPorts];
int FirstInitDone = 0;

const baudmap baudtable_qx[kBaudTableSize] = {
    {0, B0},         {50, B50},       {75, B75},         {110, B110},       {134, B134},
    {150, B150},     {200, B200},     {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
};

namespace {

// The port's entry, or nullptr for a number outside the table: a stray port
// number must not reach past it.
MiniCom* Port(char port) {
    const int index = static_cast<unsigned char>(port);
    if (index >= kMiniComPorts) return nullptr;
    return &MiniComData[index];
}

// Before the first ComInitUX the table is all zero: descriptor 0 there is
// standard input, not a port.
MiniCom* OpenPort(char port) {
    MiniCom* com = Port(port);
    return FirstInitDone != 0 && com != nullptr && com->ComHand >= 0 ? com : nullptr;
}

int SetState(char port, int32_t speed, char databits, char stopbits, char parity, bool xonxoff) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr) return 0;

    termios tio{};
    tio.c_iflag = IGNPAR;
    if (xonxoff) {
        tio.c_iflag |= IXON | IXOFF;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
    }
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    // An unknown rate leaves the speed bits empty; -1 must not set every flag.
    const int32_t flag = baud2flag_qx(speed);
    const tcflag_t speed_bits = flag >= 0 ? static_cast<tcflag_t>(flag) : 0;
    tio.c_cflag = speed_bits | CREAD | CLOCAL | HUPCL;
    if (flag >= 0) {
        cfsetispeed(&tio, static_cast<speed_t>(flag));
        cfsetospeed(&tio, static_cast<speed_t>(flag));
    }
    if (parity == 'E' || parity == 'e') {
        tio.c_cflag |= PARENB;
    } else if (parity == 'O' || parity == 'o') {
        tio.c_cflag |= PARENB | PARODD;
    }
    switch (databits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }

    // Data and stop bits plus start and parity bit, in whole milliseconds.
    com->Delay = speed != 0 ? (databits + stopbits + 2) * 1000 / speed : 1;

    if (tcsetattr(com->ComHand, TCSAFLUSH, &tio) != 0) {
        std::fprintf(stderr, "ERROR: local tcsetattr() failed, errno=%d\n", errno);
        return -2;
    }
    com->TioAkt = tio;
    return 0;
}

}  // namespace

int32_t baud2flag_qx(int32_t speed) {
    for (const baudmap& entry : baudtable_qx) {
        if (entry.baud == speed) return entry.flag;
    }
    return -1;
}

int ComInitUX(char port, const char* device) {
    if (FirstInitDone == 0) {
        for (MiniCom& com : MiniComData) {
            com = MiniCom{};
            com.ComHand = -1;
        }
        FirstInitDone = 1;
    }
    MiniCom* com = Port(port);
    if (com == nullptr || device == nullptr) return -1;

    std::snprintf(com->DeviceName, sizeof com->DeviceName, "%s", device);

    if (com->ComHand >= 0) {
        std::fprintf(stderr, "WARN: Com already Open handle=%d, closed automatically\n", com->ComHand);
        ComClose(port);
    }

    const int fd = open(com->DeviceName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    com->ComHand = fd;
    com->ComNr = port;
    if (tcgetattr(fd, &com->TioInit) != 0) {
        std::fprintf(stderr, "ERROR: local tcgetattr() failed, errno=%d\n", errno);
        ComClose(port);
        return -1;
    }
    com->TioAkt = com->TioInit;
    return fd;
}

int ComSetState(char port, int32_t speed, char databits, char stopbits, char parity) {
    return SetState(port, speed, databits, stopbits, parity, false);
}

int ComSetStateXonXoff(char port, int32_t speed, char databits, char stopbits, char parity) {
    return SetState(port, speed, databits, stopbits, parity, true);
}

void ComBufClear(char port, int32_t kind) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr) return;
    tcflush(com->ComHand, kind == 1 ? TCIFLUSH : TCOFLUSH);
}

int ComWriteString(char port, int32_t length, const void* bytes) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr || bytes == nullptr || length < 0) return -1;
    const ssize_t written = write(com->ComHand, bytes, static_cast<size_t>(length));
    if (written > 0) com->TXCount += static_cast<uint32_t>(written);
    return static_cast<int>(written);
}

int readEx(int fd, void* buffer, int32_t length, int32_t timeout_ms) {
    // select cannot watch a descriptor beyond its set.
    if (fd < 0 || fd >= FD_SETSIZE || buffer == nullptr || length <= 0) return -1;
    if (timeout_ms < 0) timeout_ms = 0;

    timeval deadline{};
    gettimeofday(&deadline, nullptr);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_usec += static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    if (deadline.tv_usec >= 1000000) {
        deadline.tv_sec += 1;
        deadline.tv_usec -= 1000000;
    }
    timeval wait{timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &wait);
        if (ready > 0) {
            const ssize_t got = read(fd, buffer, static_cast<size_t>(length));
            if (got >= 0) return static_cast<int>(got);
            if (errno != EAGAIN && errno != EINTR) return -1;
            // Readiness without data: wait out the rest of the time-out.
        } else if (ready == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
        // A signal or a spurious wake-up: wait only for what is left.
        timeval now{};
        gettimeofday(&now, nullptr);
        if (!timercmp(&now, &deadline, <)) return 0;
        timersub(&deadline, &now, &wait);
    }
}

char RS_RXInTime(char port, unsigned char* byte, int32_t timeout_ms) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr) return static_cast<char>(-1);
    return static_cast<char>(readEx(com->ComHand, byte, 1, timeout_ms));
}

int ReadFile(int fd, void* buffer, uint32_t length, uint32_t* count, void* /*overlapped*/) {
    const int32_t want = length > 0x7fffffffU ? 0x7fffffff : static_cast<int32_t>(length);
    const int got = readEx(fd, buffer, want, 100);
    // An error is no count: -1 must not become 4294967295 bytes read.
    if (count != nullptr) *count = got > 0 ? static_cast<uint32_t>(got) : 0;
    return got;
}

void ComClose(char port) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr) return;
    // Linux releases the descriptor even when close reports an error, so the
    // number is forgotten in any case: keeping it would later close whatever
    // file has been given that number since.
    if (close(com->ComHand) != 0) std::printf("ERROR: can't close %d\n", com->ComHand);
    com->ComHand = -1;
}

void ComReset(char port) {
    MiniCom* com = OpenPort(port);
    if (com == nullptr) return;
    const int restored = tcsetattr(com->ComHand, TCSAFLUSH, &com->TioInit);
    const int error = errno;
    ComClose(port);
    if (restored != 0) std::fprintf(stderr, "ERROR: local tcsetattr() failed, errno=%d\n", error);
}

int32_t Clock() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int32_t>((now.tv_sec % 4096) * 1000 + now.tv_usec / 1000);
}
