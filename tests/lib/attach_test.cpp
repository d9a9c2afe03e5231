// The attach handshake against the attach responder in a private IPC
// namespace, and a program on the common main that attaches and works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "attach_protocol.hpp"
#include "attach_state.hpp"
#include "ipc_fixture.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using qx_test::AttachResponder;

// Runs the attach handshake of QXInit against an AttachResponder and checks what it leaves behind:
// the pointers and attach state, the monitor text on stdout, the error text on stderr, and which
// System V queues and segments exist. Before every test the fixture enters a fresh IPC namespace
// and clears the process's attach state, so nothing carries over from one test to the next. Forked
// children act as other programs that attach or wait, and a probe program writes data and a log
// record that the last test reads back. kFields gives two user fields of 16 and 4 bytes, so one
// record is 20 bytes.
const std::vector<std::string> kFields = {"--field", "Kunde,TEXT,16,%s", "--field", "Export,LONG,4,%ld"};

// True when a message queue exists under key; msgget without IPC_CREAT fails when there is none.
bool QueueExists(int32_t key) { return msgget(static_cast<key_t>(key), 0) >= 0; }

// Returns the size of the shared memory segment under key, or 0 when there is no such segment or
// IPC_STAT fails, so a missing segment compares as size 0.
size_t SegmentSize(int32_t key) {
    const int id = shmget(static_cast<key_t>(key), 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

// Calls QXInit with no arguments and the three optional out pointers; the tests treat a return of
// 1 as a completed attach and negative values as failure codes.
int Attach(VelmoSystem** system = nullptr, Rohwerte** roh = nullptr, Tags** tags = nullptr) {
    return QXInit(0, nullptr, 0, nullptr, system, roh, tags);
}

class AttachTest : public ::testing::Test {
protected:
    // A new IPC namespace makes every key start absent, and clearing the attach state drops
    // pointers left by an earlier attach in this process.
    void SetUp() override {
        qx_test::EnterPrivateIpcNamespace();
        QX_ClearAttachState();
    }
};

// The answer key is the process id minus 0x41110000 in 32-bit arithmetic: pid 1 gives 1 -
// 1091633152 = -1091633151, and pid 0x41000000 gives -0x110000 = -1114112, which is the int32
// value of 0xFFEF0000. The request text starts with that key in signed decimal, and
// parse_answer_key must read the same number back.
TEST_F(AttachTest, AnswerKeysTravelAsSignedDecimalsAndParseBack) {
    const struct {
        pid_t pid;
        int32_t key;
        const char* text;
    } cases[] = {
        {1, -1091633151, "-1091633151 # MSG Key answer queu"},
        {0x41110000 - 1, -1, "-1 # MSG Key answer queu"},
        {0x41110000, 0, "0 # MSG Key answer queu"},
        {0x41110001, 1, "1 # MSG Key answer queu"},
        {0x41000000, static_cast<int32_t>(0xFFEF0000u), "-1114112 # MSG Key answer queu"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx::answer_queue_key(c.pid), c.key) << c.pid;
        const QX_CommandMsg request = qx::make_attach_request(c.key);
        EXPECT_EQ(request.mtype, QX_CMD_ATTACH);
        EXPECT_STREQ(request.text, c.text);
        EXPECT_EQ(qx::parse_answer_key(request.text), c.key);
    }
    // A text filling all 80 bytes is read without running past them.
    QX_CommandMsg full{};
    // Eighty digits with no terminator: strtoll on the same digits saturates at LLONG_MAX, whose
    // low 32 bits read as -1, so the parse must stop at byte 80 and also give -1.
    std::memset(full.text, '7', sizeof full.text);
    EXPECT_EQ(qx::parse_answer_key(full.text),
              static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(std::string(80, '7').c_str(), nullptr, 10))));
}

TEST_F(AttachTest, AttachSetsPointersStateAndMonitorLines) {
    AttachResponder responder(kFields);
    VelmoSystem* system = nullptr;
    Rohwerte* roh = nullptr;
    Tags* tags = nullptr;
    // Captured so the monitor lines printed by QXInit can be searched below.
    testing::internal::CaptureStdout();
    ASSERT_EQ(Attach(&system, &roh, &tags), 1);
    const std::string out = testing::internal::GetCapturedStdout();

    // The out pointers must equal the ones kept in the attach state, so both views name the same
    // mapping.
    const qx::AttachState& s = qx::attach_state();
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system, s.system);
    EXPECT_EQ(roh, s.roh);
    EXPECT_EQ(tags, s.tags);
    // Tags, Rohwerte and Info sit at fixed byte offsets in the first segment, and the same offsets
    // appear in the Offsets monitor line checked below.
    auto* seg1 = reinterpret_cast<unsigned char*>(system);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(tags), seg1 + 216);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(roh), seg1 + 1507912);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(s.info), seg1 + 1671792);
    // The second segment starts at tag_add, and the internal tags and the user-field records
    // follow at fixed offsets.
    auto* seg2 = reinterpret_cast<unsigned char*>(s.tag_add);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(s.tags_internal), seg2 + 131104);
    EXPECT_EQ(s.user_fields, seg2 + 2163216);
    EXPECT_EQ(system->n_tag, 4096);
    EXPECT_EQ(s.info->UserFieldRecLen, 20);
    // With 20-byte records the second segment grows by 4097 records, one more than n_tag: 2163216
    // + 4097 × 20 = 2245156, the Size1 figure in the monitor line.
    EXPECT_EQ(SegmentSize(QX_KEY_SEGMENT2), 2163216u + 4097u * 20u);

    EXPECT_STREQ(s.info->VelmoName, "ra_vuvuvizi");
    EXPECT_EQ(s.info->Stop, 0);
    // Attaching leaves the library's log queue handle rMsq open, while the answer queue used for
    // the handshake is deleted before QXInit returns.
    EXPECT_GE(rMsq.msqId, 0) << "the log queue is open";
    EXPECT_TRUE(QueueExists(QX_KEY_LOG_QUEUE));
    EXPECT_FALSE(QueueExists(qx::answer_queue_key(getpid()))) << "the answer queue is removed";

    // The banner text is 25 characters padded with spaces to 40 columns, between the dash lines.
    const std::string title = "----\nKWZ GmbH 2013 RA-Vuvuvizi" + std::string(40 - 25, ' ') + "\n------\n";
    for (const std::string& line : {
             std::string("QXInit nach Zeiger Zuweisungen\n"),
             std::string(
                 "Size 1717624 Size1 2245156 Offsets: SYS 0  TAG 216 ROH 1507912 INFO 1671792 TAGADD 0 TAGINT 131104 "
                 "USERFIELD 2163216\n"),
             std::string("AnzField 2\n"),
             title,
             std::string("DBFILE:: /home/kwz/QX_ARCHIV/\n"),
         })
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    // rfind at position 0 matches only at the start, so the entry line must come first in the
    // output.
    EXPECT_EQ(out.rfind("QXInit entry ", 0), 0u) << out;
    char address[64];
    // The user-field address is printed in uppercase hexadecimal with no prefix.
    std::snprintf(address, sizeof address, "MUserField = %lX\n", reinterpret_cast<unsigned long>(s.user_fields));
    EXPECT_NE(out.find(address), std::string::npos) << out;
}

// Stop and VelmoName live in the shared Info block, so an attach by any process resets them for
// every process that maps it.
TEST_F(AttachTest, EveryAttachClearsStopAndRewritesTheName) {
    AttachResponder responder;
    ASSERT_EQ(Attach(), 1);
    Info* first = qx::attach_state().info;
    first->Stop = 3;
    std::memset(first->VelmoName, 'x', sizeof first->VelmoName);
    EXPECT_EQ(GetStopVelmo(), 3);

    // The child calls _exit so the gtest and atexit handlers copied from the parent do not run;
    // its exit status carries the attach result.
    pid_t child = fork();  // another program attaching
    ASSERT_GE(child, 0);
    if (child == 0) _exit(Attach() == 1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(first->Stop, 0);
    // The name is written with zero padding across the whole field: 11 characters plus 189 zero
    // bytes fill the 200-byte field.
    EXPECT_EQ(std::string(first->VelmoName, sizeof first->VelmoName),
              std::string("ra_vuvuvizi") + std::string(189, '\0'));
    EXPECT_EQ(GetStopVelmo(), 0);
}

// Without --field options the second segment ends exactly at the user-field offset, no records
// follow, and a text read of any field fails with -1.
TEST_F(AttachTest, NoUserFieldsGiveTheFixedSecondSegment) {
    AttachResponder responder;
    ASSERT_EQ(Attach(), 1);
    const qx::AttachState& s = qx::attach_state();
    EXPECT_EQ(SegmentSize(QX_KEY_SEGMENT2), 2163216u);
    EXPECT_EQ(s.user_fields, reinterpret_cast<unsigned char*>(s.tag_add) + 2163216) << "points at the segment's end";
    EXPECT_EQ(GetUserfieldCount(), 0);
    char text[8];
    EXPECT_EQ(GetUserfieldText(1, 0, text, sizeof text), -1);
}

// With no responder the command queue is absent, so QXInit fails with -5 before creating anything.
// The out pointers are set to non-null values first so the test can see that the failure resets
// them to nullptr.
TEST_F(AttachTest, NoDataServerFailsAtOnce) {
    VelmoSystem bogus_system{};
    VelmoSystem* system = &bogus_system;
    Rohwerte* roh = reinterpret_cast<Rohwerte*>(&bogus_system);
    Tags* tags = reinterpret_cast<Tags*>(&bogus_system);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Attach(&system, &roh, &tags), -5);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The message ends with strerror(ENOENT), the errno msgget gives for a missing queue opened
    // without IPC_CREAT.
    EXPECT_EQ(err, std::string("icp_module :: MSG Sendqueue geht nicht auf: ") + std::strerror(ENOENT) + "\n");
    EXPECT_NE(out.find("QXInit-ERROR: -5\n"), std::string::npos) << out;
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(roh, nullptr);
    EXPECT_EQ(tags, nullptr);
    EXPECT_FALSE(QueueExists(QX_KEY_CMD_QUEUE)) << "the command queue is not created";
    // Without an attach, GetStopVelmo gives -1 and GetVelmoName gives nullptr.
    EXPECT_EQ(GetStopVelmo(), -1);
    EXPECT_EQ(GetVelmoName(), nullptr);
}

// The responder answers with a message of the given size. 40 and 0 bytes are refused with EBADMSG,
// and 64 bytes, more than the receive buffer takes, with the E2BIG that msgrcv reports without
// MSG_NOERROR. Each case returns -2, attaches nothing and deletes the answer queue.
TEST_F(AttachTest, AnswerOfUnexpectedLengthIsRefused) {
    const struct {
        const char* size;
        int error;
    } cases[] = {{"40", EBADMSG}, {"0", EBADMSG}, {"64", E2BIG}};
    for (const auto& c : cases) {
        AttachResponder responder({"--answer-size", c.size});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Attach(), -2) << c.size;
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, std::string("icp_module :: MSG Zeiger nicht angekommen !!!: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(qx::attach_state().info, nullptr) << "nothing attached";
        EXPECT_FALSE(QueueExists(qx::answer_queue_key(getpid()))) << "no answer queue left behind";
    }
}

// make_attach_answer(n) builds a server answer for n user fields. answer_layout_fits checks the
// offsets and sizes against the segments, and user_fields_fit checks the field count against the
// second segment's size, so an answer for 0 fields accepts only 0, not 1 or -1.
TEST_F(AttachTest, AnswerWithOffsetsOutsideTheSegmentsIsRefused) {
    QX_AttachAnswer answer = qx::make_attach_answer(0);
    EXPECT_TRUE(qx::answer_layout_fits(answer));
    EXPECT_TRUE(qx::user_fields_fit(answer, 0));
    EXPECT_FALSE(qx::user_fields_fit(answer, 1));
    EXPECT_FALSE(qx::user_fields_fit(answer, -1));
    EXPECT_TRUE(qx::user_fields_fit(qx::make_attach_answer(12), 12));

    // Each entry changes one field of a valid answer through a member pointer, and every such
    // single change must make the layout check fail.
    const struct {
        int32_t QX_AttachAnswer::*field;
        int32_t value;
    } bad[] = {
        {&QX_AttachAnswer::offInfo, QX_SEG1_OFF_INFO + 8},  // Info runs past segment 1
        {&QX_AttachAnswer::offTags, -216},                  // before the segment
        {&QX_AttachAnswer::offRoh, QX_SEG1_OFF_ROH + 4},    // misaligned doubles
        {&QX_AttachAnswer::sizeSegment1, 4096},             // segment too small
        {&QX_AttachAnswer::sizeSegment2, 0},
        {&QX_AttachAnswer::offTagsInternal, 2163216},
        {&QX_AttachAnswer::offUserFields, 2163217},
    };
    for (const auto& b : bad) {
        QX_AttachAnswer changed = answer;
        changed.*b.field = b.value;
        EXPECT_FALSE(qx::answer_layout_fits(changed)) << b.value;
    }
}

// Waits (with a generous deadline, not a timing assertion) until the
// command queue holds a request.
bool WaitForRequest(int queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        msqid_ds ds{};
        // A nonzero msg_qnum means a request is waiting; polling every 5 ms keeps the loop from
        // spinning while it waits for the child.
        if (msgctl(queue, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A child attaches while the command queue exists but nobody reads it, so it blocks until SIGTERM
// ends it. Its answer queue must be gone afterwards even though the child died by the signal.
TEST_F(AttachTest, ProgramWaitingForAnAbsentServerEndsOnSigtermWithoutLeftovers) {
    const int commands = msgget(QX_KEY_CMD_QUEUE, IPC_CREAT | 0666);  // a queue nobody serves
    ASSERT_GE(commands, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Attach();
        _exit(0);  // not reached: nobody answers
    }
    // The request appears only once the child is inside the handshake, and the next check expects
    // its answer queue to exist by then.
    ASSERT_TRUE(WaitForRequest(commands));
    const int32_t child_key = qx::answer_queue_key(child);
    EXPECT_TRUE(QueueExists(child_key)) << "the child waits on its answer queue";
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFSIGNALED with SIGTERM shows the child ended by the signal itself, not by a normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(QueueExists(child_key)) << "the answer queue went with the program";

    // The next program attaches once a server reads the queue, the dead
    // program's request notwithstanding.
    AttachResponder responder;
    ASSERT_EQ(Attach(), 1);
}

// A leftover answer queue under this process's key holds a wrong answer with offInfo 8. The attach
// must still place Info at QX_SEG1_OFF_INFO, so that stale message is never taken as the reply.
TEST_F(AttachTest, StaleAnswerQueueOfAKilledProgramWithTheSameIdIsNotTakenForTheAnswer) {
    // What a program killed (SIGKILL) while waiting leaves behind, found by a
    // later process that got the same process id.
    const int stale = msgget(static_cast<key_t>(qx::answer_queue_key(getpid())), IPC_CREAT | 0666);
    ASSERT_GE(stale, 0);
    QX_AttachAnswer old = qx::make_attach_answer(0);
    old.offInfo = 8;  // a wrong answer: taken for ours it would misplace Info
    // The stale message has exactly the answer size, so only its content is wrong; IPC_NOWAIT
    // keeps the send from blocking.
    ASSERT_EQ(msgsnd(stale, &old, QX_ATTACH_ANSWER_SIZE, IPC_NOWAIT), 0);

    AttachResponder responder;
    ASSERT_EQ(Attach(), 1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(qx::attach_state().info),
              reinterpret_cast<unsigned char*>(qx::attach_state().system) + QX_SEG1_OFF_INFO);
}

// QX_SaveConfig creates the command queue when it is absent, sends one request and returns -1
// without writing to stderr.
TEST_F(AttachTest, SaveConfigSendsCommandThree) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(QX_SaveConfig(), -1) << "a sent request reports -1";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const int commands = msgget(QX_KEY_CMD_QUEUE, 0);
    ASSERT_GE(commands, 0) << "created when absent";
    QX_CommandMsg message;
    // The 0x55 fill shows that the all-zero text was really received and is not leftover memory.
    std::memset(&message, 0x55, sizeof message);
    // msgrcv returns the byte count of the text part, which must be QX_CMD_TEXT_SIZE; type 0 takes
    // the first message of any type.
    ASSERT_EQ(msgrcv(commands, &message, sizeof message.text, 0, IPC_NOWAIT), QX_CMD_TEXT_SIZE);
    EXPECT_EQ(message.mtype, QX_CMD_SAVECONFIG);
    EXPECT_EQ(std::string(message.text, sizeof message.text), std::string(80, '\0'));
}

// The probe attaches, writes a raw value, a tag and user fields, sends one log record and ends.
// The test then checks its output, its log record and, through an attach of its own, the data it
// left.
TEST_F(AttachTest, ProgramOnTheCommonMainAttachesWorksLogsAndEnds) {
    AttachResponder responder(kFields);
    // The log queue is opened before the probe starts so its record can be received after the
    // probe ends.
    sMsq log{-1, QX_KEY_LOG_QUEUE};
    ASSERT_EQ(openMsg(&log), 0);

    qx_test::Process probe(QX_PROGRAM_ATTACH_RESPONDER_PROBE);
    const std::optional<int> ended = probe.WaitFor(std::chrono::seconds(30));
    const std::string out = probe.Stdout();
    ASSERT_TRUE(ended) << out;
    const int status = *ended;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "main returns 0 whatever KWZServiceMain returned";
    EXPECT_NE(out.find("probe: QXInit 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe: WriteRoh 1.25 40.96 "), std::string::npos) << out;
    // The two WriteTag monitor lines have no newline, so they run straight into the probe's own
    // line.
    EXPECT_NE(out.find("(A) WriteTag: TagDefaultFkt: 0(B) WriteTag: TagDefaultFkt: 0probe: WriteTag 0 -1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("probe: Userfield 0 0\n"), std::string::npos) << out;

    QX_LogMsg message{};
    int32_t length = QX_LOG_RECORD_LEN;
    ASSERT_EQ(rcvMsg(&log, &message, &length), QX_LOG_BODY_SIZE);
    EXPECT_EQ(message.pid, probe.pid());
    EXPECT_EQ(message.severity, PMS_INFO);
    EXPECT_EQ(message.code, 7);
    EXPECT_STREQ(message.text, "probe: Stop=0 Name=ra_vuvuvizi\n");

    // What the probe left in the database, seen through an attach of our own.
    ASSERT_EQ(Attach(), 1);
    // Indexes 1 and 4096 are the ends of the tag range; 4097 lies past n_tag and reads as NaN.
    EXPECT_EQ(ReadRoh(1), 1.25);
    EXPECT_EQ(ReadRoh(4096), 40.96);
    EXPECT_TRUE(IsNan(ReadRoh(4097)));
    Tags tag{};
    ASSERT_EQ(ReadTag(4096, &tag), 0);
    EXPECT_STREQ(tag.Bez, "PROBE");
    EXPECT_EQ(tag.Ist, 7.5);
    char text[32];
    // GetUserfieldText returns the text length, 10 here. GetUserfieldNbr turns a name from kFields
    // into its index, and index 1 is the second field, the long Export.
    EXPECT_EQ(GetUserfieldText(4096, GetUserfieldNbr("Kunde"), text, sizeof text), 10);
    EXPECT_STREQ(text, "Probe GmbH");
    int32_t export_flag = 0;
    EXPECT_EQ(GetUserfieldLong(4096, 1, &export_flag), 0);
    EXPECT_EQ(export_flag, 3);
    EXPECT_TRUE(responder.Stop());
}

}  // namespace
