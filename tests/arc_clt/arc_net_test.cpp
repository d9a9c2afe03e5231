// The client's socket layer and login against a scripted server on loopback:
// answers, refusals, timeouts, closed connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "arc_fake_server.hpp"
#include "arc_net.hpp"
#include "qx.h"

namespace {

using arc_test::FakeServer;
using arc_test::Reply;

// Exercises the client's socket layer against FakeServer instances on loopback: login with
// accepted and refused answers, connect failures, the four ServerWrite senders with their result
// codes, a closed connection, an answer timeout, and socket cleanup. Tests capture stdout to check
// the monitor lines. They read back what the server received through arc_test::Parse and
// arc::ParseLoginRequest. The frame tests send on the socket that LoggedIn returns, so its login
// has to succeed first.
char kPassword[] = "geheim";

// Logs in as kwz and returns the socket; a failed login counts as a test failure, and the function
// returns whatever the call left in sock.
int LoggedIn(const FakeServer& server) {
    int sock = -1;
    char password[64] = "geheim";
    EXPECT_EQ(QXNetApi_Login(server.port(), "127.0.0.1", "kwz", password, &sock), 1);
    return sock;
}

TEST(ArcLogin, AnswerDecidesAndThePasswordTravelsScrambled) {
    struct Case {
        std::string answer;
        int want;
    } cases[] = {{"OK", 1}, {"Willkommen", 1}, {"ERROR Login", -1}, {"xx ERROR Login: unbekannt", -1}};
    for (const Case& c : cases) {
        FakeServer server({}, c.answer);
        int sock = -1;
        char password[64] = "geheim";
        testing::internal::CaptureStdout();
        const int rc = QXNetApi_Login(server.port(), "127.0.0.1", "kwz", password, &sock);
        const std::string monitor = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.want) << c.answer;
        EXPECT_EQ(sock >= 0, c.want == 1) << "a refused login closes the socket";
        // The monitor line shows the user but never the password.
        EXPECT_NE(monitor.find(c.want == 1 ? "OK: QX_Login rc=1" : "FEHLER: QX_Login rc=-1"), std::string::npos)
            << monitor;
        EXPECT_NE(monitor.find("User=kwz, Pwd=********"), std::string::npos) << monitor;
        EXPECT_EQ(monitor.find("geheim"), std::string::npos) << monitor;
        ASSERT_EQ(server.logins().size(), 1u);
        std::string user, secret;
        // The secret the server received must unscramble back to the password, so the password
        // never appears on the wire as typed.
        ASSERT_TRUE(arc::ParseLoginRequest(server.logins()[0], &user, &secret)) << server.logins()[0];
        EXPECT_EQ(user, "kwz");
        EXPECT_EQ(arc::Unscramble(secret), "geheim");
        QX_CleanupSocket(&sock);
    }
}

TEST(ArcLogin, FullAnswerBufferWithoutEndIsReadWithinItsBytes) {
    // 8192 bytes, no terminating zero; the refusal text is cut at the end.
    std::string answer(arc::kLoginAnswerSize - 10, 'x');
    answer += "ERROR Logi";
    FakeServer server({}, answer);
    int sock = -1;
    char password[64] = "geheim";
    EXPECT_EQ(QXNetApi_Login(server.port(), "127.0.0.1", "kwz", password, &sock), 1);
    QX_CleanupSocket(&sock);
}

TEST(ArcLogin, ConnectFailuresLeaveNoSocket) {
    // The server is destroyed at once, which leaves a port with no listener; an empty host is the
    // second failing case.
    int closed_port = 0;
    {
        FakeServer gone;
        closed_port = gone.port();
    }
    const struct {
        const char* host;
        int port;
    } cases[] = {{"127.0.0.1", closed_port}, {"", 2500}};
    for (const auto& c : cases) {
        int sock = -1;
        // Connect returns -1 and leaves sock at -1, and the login reports that connect failure on
        // the monitor.
        EXPECT_EQ(QX_Connect(c.port, c.host, &sock), -1) << c.host;
        EXPECT_EQ(sock, -1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(QXNetApi_Login(c.port, c.host, "kwz", kPassword, &sock), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("FEHLER: QX_Connect rc=-1, socket=-1"),
                  std::string::npos);
    }
}

TEST(ArcFrames, SendersSendTheirFramesAndTakeTheResultCode) {
    // Replies in order: -7; 16 bytes without a result word; 19 bytes, still short of the 20 needed
    // for the word at offset 16; then 5 for every later frame. The two short answers both read as
    // 0.
    FakeServer server([](int index, const std::vector<uint8_t>&) {
        switch (index) {
            case 0: return Reply::Result(-7);
            case 1: return Reply::Raw(std::string(16, 'z'));     // no result word: 0
            case 2: return Reply::Raw(std::string(19, '\xFF'));  // still short: 0
            default: return Reply::Result(5);
        }
    });
    int sock = LoggedIn(server);
    const int32_t remote[3] = {11, 12, 13};
    const double values[3] = {1.0, GetNan(), 3.0};
    const uint32_t status[3] = {0, 1, 0xFFFFFFFFu};
    EXPECT_EQ(ServerWriteArchiv(3, remote, values, &sock, 900, 45366.5), -7);
    EXPECT_EQ(ServerWriteArchivStatus(3, remote, status, &sock, 900, 45366.5), 0);
    EXPECT_EQ(ServerWriteIst(3, remote, values, &sock, 900, 45366.6), 0);
    EXPECT_EQ(ServerWriteStatus(3, remote, status, &sock, 900, 45366.6), 5);
    EXPECT_GE(sock, 0);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 4u);
    const uint32_t codes[4] = {1, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
        const arc::Frame f = arc_test::Parse(frames[i]);
        EXPECT_EQ(f.header.function, codes[i]);
        EXPECT_EQ(f.n, 3);
        EXPECT_EQ(f.interval, 900);
        EXPECT_EQ(f.TagAt(2), 13);
    }
    // 16 header bytes, a 24-byte payload head, then 3 tags of 4 bytes and 3 values of 8 bytes
    // gives 76; the status frame uses 4-byte words instead of values and gives 64.
    EXPECT_EQ(frames[0].size(), 16u + 24 + 36);
    EXPECT_EQ(frames[1].size(), 16u + 24 + 24);
    // The empty value keeps its bit pattern.
    uint64_t bits = 0;
    // Offset 16+24+12 skips the header, the payload head and the tags, and +8 skips the first
    // value, landing on the empty value, whose bytes must all be ones.
    std::memcpy(&bits, frames[0].data() + 16 + 24 + 12 + 8, 8);
    EXPECT_EQ(bits, ~uint64_t{0});
    QX_CleanupSocket(&sock);
}

TEST(ArcFrames, ClosedServerFailsTheFrameWithoutSigpipe) {
    // The default action of SIGPIPE would end this test program.
    struct sigaction previous {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    // SIGPIPE is set to its default action, so the test can only pass if sending on the dead
    // connection never raises the signal.
    sigaction(SIGPIPE, &deflt, &previous);
    FakeServer server;
    server.CloseAfterLogin();
    int sock = LoggedIn(server);
    // Sent in pieces: the pieces after the first meet the closed connection.
    std::vector<int32_t> remote(4096, 1);
    std::vector<double> values(4096, 1.0);
    int failures = 0;
    // Up to four sends of 4096 tags, 16+24+4096*12 = 49192 bytes each; the loop stops as soon as a
    // failure has set the socket to -1.
    for (int i = 0; i < 4 && sock != -1; ++i)
        failures += ServerWriteArchiv(4096, remote.data(), values.data(), &sock, 900, 45366.5) < 0;
    EXPECT_GE(failures, 1);
    EXPECT_EQ(sock, -1) << "a dead connection is closed";
    // A send on the closed socket fails as well and does not crash.
    EXPECT_LT(ServerWriteArchiv(4096, remote.data(), values.data(), &sock, 900, 45366.5), 0);
    // Restores the previous SIGPIPE handler for the tests that follow.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ArcFrames, NoAnswerInTimeFailsTheFrameAndKeepsTheConnection) {
    // The first frame gets no answer at all; later frames get result 9.
    FakeServer server(
        [](int index, const std::vector<uint8_t>&) { return index == 0 ? Reply::Silent() : Reply::Result(9); });
    int sock = LoggedIn(server);
    std::vector<uint8_t> payload;
    const int32_t remote[1] = {1};
    const double values[1] = {2.0};
    arc::BuildPayload(payload, arc::kArchiveValues, 900, 45366.5, 1, remote, values, nullptr);
    testing::internal::CaptureStdout();
    const auto begin = std::chrono::steady_clock::now();
    // The last argument bounds the wait for an answer; the checks require at least 900 ms of
    // waiting and the EMPF-TO monitor line.
    const int first = arc::SendFrameWithin(&sock, arc::kArchiveValues, int(payload.size()), payload.data(), 1);
    const auto waited = std::chrono::steady_clock::now() - begin;
    const std::string monitor = testing::internal::GetCapturedStdout();
    EXPECT_LT(first, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_NE(monitor.find("recvEx: EMPF-TO"), std::string::npos) << monitor;
    ASSERT_GE(sock, 0) << "a timeout leaves the connection open";
    EXPECT_EQ(ServerWriteArchiv(1, remote, values, &sock, 900, 45366.5), 9) << "the next frame goes on it";
    QX_CleanupSocket(&sock);
}

TEST(ArcFrames, CleanupPrintsAndClosesOnce) {
    FakeServer server;
    int sock = LoggedIn(server);
    const int was = sock;
    testing::internal::CaptureStdout();
    // Logout closes the socket and prints its number; the cleanup that follows sees -1, prints
    // s=-1 and closes nothing further.
    QXNetApi_Logout(&sock);
    QX_CleanupSocket(&sock);
    const std::string monitor = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sock, -1);
    EXPECT_NE(monitor.find("Socket schliessen; s=" + std::to_string(was)), std::string::npos) << monitor;
    EXPECT_NE(monitor.find("Socket schliessen; s=-1"), std::string::npos) << monitor;
}

}  // namespace
