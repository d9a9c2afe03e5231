/*
 * Implements the client's TCP side of the archive protocol: connecting, the text login, and data
 * frames exchanged for the server's result code. QX_Connect resolves and connects. QX_Login sends
 * the login text and searches the answer for the refusal text. The ServerWrite functions build a
 * payload, wrap it in a frame and exchange it. Every exchange goes through Exchange, which sends
 * the whole request with QX_SendEx and then takes one block with recvEx. The socket is shared
 * through an int pointer: a failed send, a failed receive or a closed peer closes it and sets it
 * to -1, while a timeout leaves it open.
 */
#include "arc_net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "qx.h"

namespace {

// Upper bound per send call; a 20000-byte frame goes out as 8192, 8192 and 3616 bytes.
constexpr int kSendPiece = 8192;
constexpr size_t kHostMax = 199;

// The exchange behind QX_SendReceiveEx; *received gets the answer's length.
int Exchange(int* sock, const char* request, int length, char* answer, int answer_size, int timeout_seconds,
             int* received) {
    *received = 0;
    // Zeroed first so that every byte past what actually arrives reads as 0 for callers that look
    // at the raw buffer.
    if (answer != nullptr && answer_size > 0) std::memset(answer, 0, size_t(answer_size));
    const int sent = QX_SendEx(sock, length, request);
    if (sent <= 0) {
        const int error = errno;
        ux_print_moni("QX_SendReceiveEx: Senden ret=%d, errno=%d (%s)\n", -1, error, std::strerror(error));
        // A request of length 0 or less makes QX_SendEx return 0, which is reported as -1 so that
        // success is always positive.
        return sent < 0 ? sent : -1;
    }
    // Cleared so that a non-positive receive result is never logged with an errno left over from
    // earlier calls.
    errno = 0;
    const int got = recvEx(sock, answer, answer_size, 0, timeout_seconds);
    if (got <= 0) {
        int error = errno;
        ux_print_moni("QX_SendReceiveEx: Empfang ret=%d, errno=%d (%s)\n", got, error, std::strerror(error));
        // A timeout or a closed connection leaves errno 0: still a failure.
        if (error == 0) error = got == 0 ? ETIMEDOUT : EIO;
        return -error;
    }
    *received = got;
    // On success the result is the byte count sent; the answer's length leaves only through
    // *received.
    return sent;
}

// The frame buffers live as long as the program: no allocation per frame.
std::vector<uint8_t>& PayloadBuffer() {
    // The buffer persists between calls and is reused by every payload, so its contents are valid
    // only until the next frame is built.
    static std::vector<uint8_t> buffer;
    return buffer;
}
// Kept apart from the payload buffer because BuildFrame resizes its output while it copies from
// the payload span.
std::vector<uint8_t>& FrameBuffer() {
    static std::vector<uint8_t> buffer;
    return buffer;
}

int SendPayload(int* sock, uint32_t code, int n, const int32_t* remote, const double* values, const uint32_t* status,
                int inter, double time) {
    std::vector<uint8_t>& payload = PayloadBuffer();
    arc::BuildPayload(payload, code, inter, time, n, remote, values, status);
    return ServerSendFrame(sock, code, int(payload.size()), payload.data());
}

}  // namespace

int QX_Connect(int port, const char* host, int* sock) {
    if (sock == nullptr) return -1;
    // A still-open socket is closed first, so calling this again to reconnect does not leak the
    // old descriptor.
    if (*sock != -1) QX_CleanupSocket(sock);
    char name[kHostMax + 1] = {};
    // At most 199 characters are copied into the zeroed 200-byte array, so the name stays
    // NUL-terminated even for longer host names.
    if (host != nullptr) std::strncpy(name, host, kHostMax);

    *sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*sock < 0) {
        *sock = -1;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const in_addr_t dotted = inet_addr(name);
    if (dotted != INADDR_NONE) {
        address.sin_addr.s_addr = dotted;
    } else {
        // An empty name is never looked up and fails. Only IPv4 entries are accepted, and the
        // first listed address is used.
        const hostent* entry = name[0] != '\0' ? gethostbyname(name) : nullptr;
        if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
            entry->h_addr_list[0] == nullptr) {
            close(*sock);
            *sock = -1;
            return -1;
        }
        std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    }
    int rc = 0;
    do {
        rc = connect(*sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(*sock);
        *sock = -1;
        return -1;
    }
    // A frame goes in 8 KiB pieces and then waits for its answer: without
    // this the short last piece would wait for the delayed ACK of the others.
    const int on = 1;
    setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 0;
}

void QX_CleanupSocket(int* sock) {
    if (sock == nullptr) return;
    ux_print_moni("Socket schliessen; s=%d", *sock);
    if (*sock != -1) {
        // The connection is shut down in both directions before the descriptor is released.
        shutdown(*sock, SHUT_RDWR);
        close(*sock);
        *sock = -1;
    }
}

int QX_SendEx(int* sock, int length, const char* data) {
    if (sock == nullptr || *sock < 0) {
        errno = EBADF;
        ux_print_moni("QX_SendEx: errno=%d(%s)\n", EBADF, std::strerror(EBADF));
        return -EBADF;
    }
    int sent = 0;
    while (sent < length) {
        const int piece = std::min(kSendPiece, length - sent);
        // MSG_NOSIGNAL: a server that closed the connection must fail the
        // frame, not kill the client with SIGPIPE.
        const ssize_t n = send(*sock, data + sent, size_t(piece), MSG_NOSIGNAL);
        // An interrupted send is retried with the same piece, so no bytes are skipped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A send that returns 0 is reported as EIO, so the caller always gets a negative
            // errno.
            const int error = n < 0 ? errno : EIO;
            ux_print_moni("QX_SendEx: errno=%d(%s)\n", error, std::strerror(error));
            QX_CleanupSocket(sock);
            errno = error;
            return -error;
        }
        sent += int(n);
    }
    return sent;
}

int recvEx(int* sock, char* buffer, int size, int flags, int timeout) {
    if (sock == nullptr || *sock < 0 || buffer == nullptr || size <= 0) {
        errno = EBADF;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // A negative timeout counts as 0, so poll returns at once.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeout, 0));
    for (;;) {
        // The remaining time is recomputed on each pass, so retries after EINTR never extend the
        // total wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{*sock, POLLIN, 0};
        const int ready = poll(&wait, 1, int(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const int error = errno;
            ux_print_moni("recvEx; select() err=%d(%s)\n", error, std::strerror(error));
            QX_CleanupSocket(sock);
            errno = error;
            return -1;
        }
        // On a timeout the socket stays open. errno is set to 0, which Exchange turns into
        // -ETIMEDOUT.
        if (ready == 0) {
            ux_print_moni("recvEx: EMPF-TO");
            errno = 0;
            return 0;
        }
        break;
    }
    ssize_t got = 0;
    do {
        // Only one recv is made, so an answer that arrives in several segments comes back partly;
        // the caller gets only what is there.
        got = recv(*sock, buffer, size_t(size), flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        ux_print_moni("recvEx: recv: ret=%d, errno=%d(%s)\n", int(got), error, std::strerror(error));
        QX_CleanupSocket(sock);
        errno = error;
        return -1;
    }
    if (got == 0) {
        // The server closed the connection: nothing more will come on it.
        QX_CleanupSocket(sock);
        errno = 0;
    }
    return int(got);
}

int QX_SendReceiveEx(int* sock, const char* request, int length, char* answer, int answer_size) {
    return arc::SendReceiveWithin(sock, request, length, answer, answer_size, kAnswerWaitSeconds);
}

int QX_Login(int* sock, const char* user, char* password) {
    // These buffers persist between calls; the 500-byte scrambled buffer holds up to 498
    // characters and the NUL.
    static char scrambled[arc::kScrambledSize];
    QXNetApi_kwzencrypt(password, scrambled);
    static char request[arc::kLoginRequestMax + 1];
    const int written =
        std::snprintf(request, sizeof request, "%s,%s,%s", arc::kLoginPrefix, user != nullptr ? user : "", scrambled);
    // snprintf returns the length it would have written, so a 9000-character login text is cut to
    // the 8191 bytes actually in the buffer.
    const int length = std::min(written, int(arc::kLoginRequestMax));
    static char answer[arc::kLoginAnswerSize];
    int received = 0;
    const int rc = Exchange(sock, request, length, answer, int(sizeof answer), kAnswerWaitSeconds, &received);
    if (rc <= 0) return rc;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(answer), size_t(received));
    // Only the bytes received are searched for the refusal text; anything else counts as accepted.
    return arc::LoginRefused(bytes) ? -1 : 1;
}

int QXNetApi_Login(int port, const char* host, const char* user, char* password, int* sock) {
    const int connected = QX_Connect(port, host, sock);
    if (connected != 0) {
        ux_print_moni("FEHLER: QX_Connect rc=%d, socket=%d, Host=%s, Port=%d\n", connected, *sock,
                      host != nullptr ? host : "", port);
        return -1;
    }
    const int rc = QX_Login(sock, user, password);
    // The password never reaches the monitor in clear text.
    if (rc > 0) {
        ux_print_moni("OK: QX_Login rc=%d, socket=%d, User=%s, Pwd=%s\n", rc, *sock, user != nullptr ? user : "",
                      arc::kMaskedPassword);
    } else {
        ux_print_moni("FEHLER: QX_Login rc=%d, socket=%d, User=%s, Pwd=%s\n", rc, *sock, user != nullptr ? user : "",
                      arc::kMaskedPassword);
        // After a failed login the socket is closed, so the caller gets -1 in *sock whenever the
        // result is not positive.
        QX_CleanupSocket(sock);
    }
    return rc;
}

void QXNetApi_Logout(int* sock) { QX_CleanupSocket(sock); }

int ServerAnmeldung(RemoteServer* server, int* sock) {
    return QXNetApi_Login(server->Port, server->Host, server->User, server->Password, sock);
}

int ServerSendFrame(int* sock, uint32_t code, int payload_length, const uint8_t* payload) {
    return arc::SendFrameWithin(sock, code, payload_length, payload, kAnswerWaitSeconds);
}

int ServerWriteArchiv(int n, const int32_t* remote, const double* values, int* sock, int inter, double time) {
    // Codes 1 and 3 read only the values array and codes 2 and 4 only the status array, so the
    // unused one is passed as nullptr.
    return SendPayload(sock, arc::kArchiveValues, n, remote, values, nullptr, inter, time);
}
int ServerWriteArchivStatus(int n, const int32_t* remote, const uint32_t* status, int* sock, int inter, double time) {
    return SendPayload(sock, arc::kArchiveStatus, n, remote, nullptr, status, inter, time);
}
int ServerWriteIst(int n, const int32_t* remote, const double* values, int* sock, int inter, double time) {
    return SendPayload(sock, arc::kCurrentValues, n, remote, values, nullptr, inter, time);
}
int ServerWriteStatus(int n, const int32_t* remote, const uint32_t* status, int* sock, int inter, double time) {
    return SendPayload(sock, arc::kCurrentStatus, n, remote, nullptr, status, inter, time);
}

namespace arc {

int SendReceiveWithin(int* sock, const char* request, int length, char* answer, int answer_size, int timeout_seconds) {
    int received = 0;
    return Exchange(sock, request, length, answer, answer_size, timeout_seconds, &received);
}

int SendFrameWithin(int* sock, uint32_t code, int payload_length, const uint8_t* payload, int timeout_seconds) {
    std::vector<uint8_t>& frame = FrameBuffer();
    // A negative payload length is sent as an empty payload.
    BuildFrame(frame, code, std::span<const uint8_t>(payload, size_t(std::max(payload_length, 0))));
    char answer[kAnswerBufferSize];
    int received = 0;
    const int rc = Exchange(sock, reinterpret_cast<const char*>(frame.data()), int(frame.size()), answer,
                            int(sizeof answer), timeout_seconds, &received);
    // Any failed exchange becomes a negative result, so it cannot be mistaken for a server result
    // code.
    if (rc <= 0) return rc < 0 ? rc : -1;
    return AnswerResult(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer), size_t(received)));
}

}  // namespace arc
