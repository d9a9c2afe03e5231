// Queue layer and log client against real SysV queues in a private IPC
// namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qx.h"
#include "sandbox.hpp"

namespace {

// Drives the message-queue layer (openMsg, sndMsg, rcvMsg, closeMsg) and the log senders writeMsg
// and writeMsg2 against real System V queues. The fixture enters a private IPC namespace before
// opening queue_ under kTestKey, so each test gets a queue that nothing outside it sees. Lengths
// passed to send and receive count four bytes more than the body. A receive on an empty queue
// returns 0 at once, and failures come back as negated errno values. Further cases remove the
// queue under a handle, fill it, send an oversized record or use an unopened handle, and check
// what is printed instead.
constexpr int32_t kTestKey = 0x51000001;

// Under the four-byte rule, a length of 44 covers the whole 40-byte body.
struct SmallRecord {
    int64_t mtype;
    char body[40];
};

class MsqTest : public ::testing::Test {
protected:
    void SetUp() override {
        qx_test::EnterPrivateIpcNamespace();
        // queue_ starts with id -1. openMsg opens or creates the queue for its key and stores the
        // id, which every test then uses.
        ASSERT_EQ(openMsg(&queue_), 0);
    }

    // Receives one log message through a second handle, as the supervisor does.
    QX_LogMsg ReceiveLog() {
        // A second handle with id -1 finds the existing queue by its key, so the message is read
        // the way a separate reader would read it.
        sMsq reader{-1, queue_.msqKey};
        EXPECT_EQ(openMsg(&reader), 0);
        QX_LogMsg message{};
        int32_t length = QX_LOG_RECORD_LEN;
        // Every log message travels as a fixed body of QX_LOG_BODY_SIZE bytes whatever its text
        // length, so both the result and the updated length equal that size.
        EXPECT_EQ(rcvMsg(&reader, &message, &length), QX_LOG_BODY_SIZE);
        EXPECT_EQ(length, QX_LOG_BODY_SIZE);
        return message;
    }

    sMsq queue_{-1, kTestKey};
};

TEST_F(MsqTest, SendAndReceiveUseLengthMinusFourBodyBytes) {
    SmallRecord out{7, {}};
    std::memcpy(out.body, "0123456789", 10);
    int32_t length = 14;  // body of 10 bytes
    ASSERT_EQ(sndMsg(&queue_, &out, &length), 0);
    // A successful send sets length to 0.
    EXPECT_EQ(length, 0);

    SmallRecord in{};
    std::memset(in.body, '#', sizeof in.body);
    // 44 allows up to 40 body bytes. The queued message has 10, so both the result and the length
    // are 10.
    length = 44;
    EXPECT_EQ(rcvMsg(&queue_, &in, &length), 10);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(in.mtype, 7);
    EXPECT_EQ(std::string(in.body, 10), "0123456789");
    EXPECT_EQ(in.body[10], '#') << "nothing beyond the received body is written";

    length = 44;
    EXPECT_EQ(rcvMsg(&queue_, &in, &length), 0) << "an empty queue answers 0 at once";
}

TEST_F(MsqTest, LogMessageCarriesSenderSeverityCodeAndTime) {
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(writeMsg(&queue_, PMS_WARNING, 0x24, "Wert %d von %s", 42, "T1"), 0);
    const QX_LogMsg m = ReceiveLog();
    EXPECT_EQ(m.mtype, QX_LOG_MSG_TYPE);
    EXPECT_EQ(m.pid, getpid());
    EXPECT_EQ(m.ppid, getppid());
    EXPECT_EQ(m.severity, PMS_WARNING);
    EXPECT_EQ(m.code, 0x24);
    EXPECT_GE(m.time, before);
    EXPECT_LE(m.time, std::time(nullptr));
    // The formatted text gets one line feed appended.
    EXPECT_STREQ(m.text, "Wert 42 von T1\n");
    EXPECT_EQ(std::vector<char>(m.reserved, m.reserved + 8), std::vector<char>(8, 0));
}

TEST_F(MsqTest, LogTextIsCutTo498CharactersAndEndsInOneLineFeed) {
    // 498 is the most characters a log text keeps before its single line feed. Worked cases: 1000
    // b's become 498 b's plus the line feed, and an empty text becomes a lone line feed.
    const std::string exact(498, 'a');
    const struct {
        std::string text;
        std::string sent;
    } cases[] = {
        {exact, exact + "\n"},
        {std::string(1000, 'b'), std::string(498, 'b') + "\n"},
        {exact + "\n", exact + "\n"},  // the 499th character, the line feed, is cut and put back
        {std::string(497, 'c') + "\n", std::string(497, 'c') + "\n"},
        {"ende\n", "ende\n"},
        {"", "\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(writeMsg2(&queue_, PMS_INFO, 0, c.text.c_str()), 0);
        const QX_LogMsg m = ReceiveLog();
        EXPECT_EQ(std::string(m.text), c.sent) << "text of " << c.text.size() << " characters";
        EXPECT_EQ(std::strlen(m.text), c.sent.size());
    }
    // writeMsg formats long texts whole and cuts them the same way.
    writeMsg(&queue_, PMS_ERROR, 1, "%s", std::string(5000, 'd').c_str());
    EXPECT_EQ(std::string(ReceiveLog().text), std::string(498, 'd') + "\n");
}

TEST_F(MsqTest, QueueRemovedByAnotherProcessIsRecreatedByTheNextSend) {
    // The child removes the queue through its own handle, which leaves queue_.msqId naming a queue
    // that no longer exists. _exit ends the child without running the exit handlers it inherited
    // from the test process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sMsq other{-1, kTestKey};
        _exit(openMsg(&other) == 0 && closeMsg(&other) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    const int old_id = queue_.msqId;

    testing::internal::CaptureStdout();
    // The send on the stale id fails and prints the re-open notice. It then recreates the queue
    // under the same key and sends again, so the call still returns 0 and the id changes.
    EXPECT_EQ(writeMsg2(&queue_, PMS_INFO, 0, "nach dem Entfernen"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sndMsq: msgsnd(): Re-Open von MSQ; errno="), std::string::npos) << out;
    EXPECT_NE(queue_.msqId, old_id);
    EXPECT_STREQ(ReceiveLog().text, "nach dem Entfernen\n");
}

TEST_F(MsqTest, ReceiveOnARemovedQueueReopensIt) {
    // The copy shares queue_'s id, so closing it removes the very queue that queue_ still refers
    // to.
    sMsq other = queue_;
    ASSERT_EQ(closeMsg(&other), 0);
    EXPECT_EQ(closeMsg(&other), -EINVAL) << "removing twice reports the negated errno";

    testing::internal::CaptureStdout();
    SmallRecord in{};
    int32_t length = 44;
    EXPECT_EQ(rcvMsg(&queue_, &in, &length), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rcvMsq: msgrcv(): Re-Open von MSQ; pid=" + std::to_string(getpid())), std::string::npos) << out;
    // msgget with no flags only looks up, so a non-negative id shows that rcvMsg created the queue
    // again.
    EXPECT_GE(msgget(kTestKey, 0), 0) << "the queue exists again";
}

TEST_F(MsqTest, FullLogQueueLosesTheMessageButPrintsIt) {
    msqid_ds ds{};
    ASSERT_EQ(msgctl(queue_.msqId, IPC_STAT, &ds), 0);
    // With room for only one message, the second send fails with EAGAIN. writeMsg2 returns that
    // error, while writeMsg returns 0 and only prints the lost text.
    ds.msg_qbytes = QX_LOG_BODY_SIZE;  // room for exactly one log message
    ASSERT_EQ(msgctl(queue_.msqId, IPC_SET, &ds), 0);
    ASSERT_EQ(writeMsg2(&queue_, PMS_INFO, 0, "erste"), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(writeMsg2(&queue_, PMS_ERROR, 3, "zweite"), -EAGAIN);
    EXPECT_EQ(writeMsg(&queue_, PMS_ERROR, 3, "dritte %d", 3), 0) << "writeMsg goes on";
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string reason = "errno=" + std::to_string(EAGAIN) + " (" + std::strerror(EAGAIN) + ")";
    EXPECT_NE(out.find("sndMsq: msgrcv(): " + reason + "\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("sndMsq: msgsnd(): MSQ Fehler; pid=" + std::to_string(getpid()) + ", " + reason + "\nMsg:zweite\n\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Msg:dritte 3\n"), std::string::npos) << out;
    EXPECT_STREQ(ReceiveLog().text, "erste\n") << "the queued message is untouched";
}

TEST_F(MsqTest, ClosedHandlePrintsTheTextInsteadOfSending) {
    // With an unopened handle (id -1), both senders print instead of sending and return -1,
    // without opening or creating the queue.
    sMsq closed{-1, QX_KEY_LOG_QUEUE};
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeMsg2(&closed, PMS_INFO, 0, "ohne Queue"), -1);
    // A short record of another queue: the printed text stops at its end.
    std::vector<char> command(88, 'x');
    // Length 84 means an 80-byte body after the 8-byte type, an 88-byte record. The expected
    // printout holds the characters from byte 32 to the record's end: 56 x's.
    int32_t length = 84;
    EXPECT_EQ(sndMsg(&closed, command.data(), &length), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(out, "sndMsq: pid=" + pid + ", Msg:ohne Queue\n\n" + "sndMsq: pid=" + pid +
                       ", Msg:" + std::string(88 - 32, 'x') + "\n");
    EXPECT_LT(msgget(QX_KEY_LOG_QUEUE, 0), 0) << "nothing was created";
}

TEST_F(MsqTest, OversizedMessageIsReportedAndDoesNotBlockTheQueue) {
    struct {
        int64_t mtype;
        char body[600];
    } big{1, {}};
    // The 600-byte body is sent directly with msgsnd, so the first receive below meets a record
    // too large for QX_LOG_RECORD_LEN.
    ASSERT_EQ(msgsnd(queue_.msqId, &big, sizeof big.body, IPC_NOWAIT), 0);
    ASSERT_EQ(writeMsg2(&queue_, PMS_INFO, 0, "danach"), 0);

    QX_LogMsg m{};
    int32_t length = QX_LOG_RECORD_LEN;
    testing::internal::CaptureStdout();
    // rcvMsg reports -E2BIG and prints the pid and errno. The next receive gets the log message
    // queued behind it, so the oversized record does not stay at the head of the queue.
    EXPECT_EQ(rcvMsg(&queue_, &m, &length), -E2BIG);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rcvMsq: msgrcv(): pid=" + std::to_string(getpid()) + ", errno=" + std::to_string(E2BIG)),
              std::string::npos)
        << out;
    length = QX_LOG_RECORD_LEN;
    EXPECT_EQ(rcvMsg(&queue_, &m, &length), QX_LOG_BODY_SIZE);
    EXPECT_STREQ(m.text, "danach\n");
}

TEST_F(MsqTest, BadArgumentsAreRefused) {
    SmallRecord r{1, {}};
    // Length 3 is below the four extra bytes every length counts, so both directions refuse it.
    // Null handles and null buffers get -EINVAL as well.
    int32_t length = 3;
    EXPECT_EQ(sndMsg(&queue_, &r, &length), -EINVAL);
    EXPECT_EQ(rcvMsg(&queue_, &r, &length), -EINVAL);
    EXPECT_EQ(sndMsg(nullptr, &r, &length), -EINVAL);
    EXPECT_EQ(rcvMsg(&queue_, nullptr, &length), -EINVAL);
    EXPECT_EQ(openMsg(nullptr), -EINVAL);
}

}  // namespace
