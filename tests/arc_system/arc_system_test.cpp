// qx_arc_clt between the real qx_datasrv (archive rows sent through the
// archive-write queue, as the core does) and the reference server qx_arcsrv
// on 127.0.0.1, in a sandbox: what the server's database holds afterwards,
// read back through its query mode, the client's log messages from the log
// queue and its "LastDate" in the INI file.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arc_forward.hpp"
#include "arc_net.hpp"
#include "attach_state.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Slot length in seconds, the same as Inter=900 in the configuration. Rows steps by it, so slots
// fall every 15 minutes, and the frames built by hand below carry it as their interval.
constexpr int kInter = 900;

// Tags 1 to 3 archived (1 with its status words), FERN numbers 1 and 3.
constexpr const char* kConfig = R"([Init]
Bezeichnung=Archiv-Client Pruefanlage
Dir_Archiv=@DIR@
TagDefaultBez=Frei
Takt=1
Inter=900
TimeArchiv=0
StoerTakt=60
StoerInter=0
Refresh=2
N_Tag=4096
N_Roh=4096
K_Anz=1000
TagDefaultFkt=0

[UserFields]
Field=FERN,LONG,4,FALSE,TRUE,%ld

[Field=FERN]
Val=1,77
Val=2,0
Val=3,79

[TagDef]
TagNr=1
Bez=Vorlauf
Fkt=3
Ist=71.5
Status=16
Arch[0]=254
# **********
TagNr=2
Bez=Ruecklauf
Fkt=3
Ist=42.25
Arch[0]=1
# **********
TagNr=3
Bez=Leistung
Fkt=3
Ist=-3
Arch[2]=1
)";

// Returns a day count with the time of day as its fraction, which Rows turns into seconds with a
// factor of 86400. For At(15, 10, 15) the fraction is 615/1440 of a day, so tag 1 gets the value
// 615 in that slot.
double At(int day, int hour, int min) { return TimeToJul(time_velmo{2024, 3, day, hour, min, 0}); }

// Collects the texts of the log queue while the programs run (the queue
// holds only a few dozen messages).
class LogQueue {
public:
    LogQueue() {
        // The queue is opened, or created, before any program starts, so messages from the data
        // server's start onward are collected too.
        id_ = msgget(static_cast<key_t>(QX_KEY_LOG_QUEUE), IPC_CREAT | 0666);
        thread_ = std::thread([this] {
            QX_LogMsg m{};
            while (!stop_) {
                // Polls without blocking so that the destructor's stop flag is seen within about 5
                // ms. An empty queue and a failed receive both give n <= 0 and only wait.
                const ssize_t n = msgrcv(id_, &m, QX_LOG_BODY_SIZE, 0, IPC_NOWAIT);
                if (n <= 0) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Each entry reads "severity,code: text", for example "2,0: ...". strnlen stops at
                // the end of the field when the text carries no terminating zero.
                lines_.push_back(std::to_string(m.severity) + "," + std::to_string(m.code) + ": " +
                                 std::string(m.text, strnlen(m.text, sizeof m.text)));
            }
        });
    }
    ~LogQueue() {
        // The join must come before the members are destroyed, since the thread reads stop_,
        // mutex_ and lines_.
        stop_ = true;
        thread_.join();
    }
    std::string Text() {
        std::this_thread::sleep_for(50ms);  // the last messages sent
        std::lock_guard<std::mutex> lock(mutex_);
        // The lines are joined with nothing between them, so the strings the tests search for rely
        // on the message texts' own line ends.
        std::string all;
        for (const std::string& l : lines_) all += l;
        return all;
    }

private:
    int id_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

class ArcSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A private IPC namespace keeps this test's queues and shared memory apart from other
        // runs. The log queue exists before the data server starts, and QXInit can attach sys_,
        // roh_ and tags_ only after the server reports it is ready.
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        const fs::path archive = sandbox_.root() / "archiv";
        fs::create_directories(archive);
        std::string config = kConfig;
        // "@DIR@" has five characters, which is why 5 characters are replaced with the sandbox's
        // archive directory.
        config.replace(config.find("@DIR@"), 5, archive.string());
        qx_test::WriteFile(sandbox_.path(QX_CONFIG_FILE), config);
        log_ = std::make_unique<LogQueue>();
        datasrv_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_DATASRV);
        ASSERT_TRUE(datasrv_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << datasrv_->Stdout();
        ASSERT_EQ(QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_), 1);
        ini_ = sandbox_.path("/home/kwz/qx_arc_clt.ini").string();
    }
    void TearDown() override {
        // The archive server is stopped before the data server. log_ lives until the fixture
        // itself is destroyed.
        server_.reset();
        datasrv_.reset();
    }

    // Archive rows of tags 1..3 from..to through the archive-write queue;
    // tag 2 has no value at gap.  Value of tag 1: minute of the day.
    void Rows(double from, double to, double gap = -1) {
        const int32_t nrs[3] = {1, 2, 3};
        double last = from;
        // Time is counted in whole seconds and each slot time is derived anew from them, so no
        // rounding error builds up. It also makes t the very double that GetTimeLastArchiv is
        // compared with below. Example: 08:00 to 10:15 gives ten slots. In the 09:45 slot tag 2
        // gets NaN, which the server shows as #QNAN, and at 10:15 it gets 615 / 2 = 307.5.
        for (int64_t sec = std::llround(from * 86400); sec <= std::llround(to * 86400); sec += kInter) {
            const double t = double(sec) / 86400;
            last = t;
            const double minute = std::round((t - std::floor(t)) * 1440);
            const double v[3] = {minute, std::fabs(t - gap) < 1e-6 ? GetNan() : minute / 2, -minute};
            // Only tag 1 gets a nonzero status word, equal to its value, so rows of the other tags
            // show an empty status column.
            const uint32_t s[3] = {uint32_t(minute), 0, 0};
            ASSERT_EQ(WriteArchiv(3, sys_, nrs, v, t), 0);
            ASSERT_EQ(WriteArchivStatus(3, sys_, nrs, s, t), 0);
        }
        // Exact equality holds because last is the same computed double that went into the final
        // WriteArchiv.
        ASSERT_TRUE(qx_test::WaitUntil([&] { return GetTimeLastArchiv() == last; }, 10s))
            << "the data server did not write the rows";
    }

    void StartServer(std::vector<std::string> switches = {}) {
        server_.reset();
        db_ = (sandbox_.root() / ("arc" + std::to_string(++servers_) + ".sqlite")).string();
        std::vector<std::string> args = {"--db", db_, "--port", "0", "--user", "kwz:geheim"};
        args.insert(args.end(), switches.begin(), switches.end());
        server_ = std::make_unique<qx_test::Process>(QX_PROGRAM_QX_ARCSRV, args);
        ASSERT_TRUE(server_->WaitForStdout("listening on 127.0.0.1:", 10s)) << server_->Stderr();
        const std::string out = server_->Stdout();
        port_ = std::stoi(out.substr(out.find("127.0.0.1:") + 10));
    }

    std::string Section(const std::string& name, const std::string& more) const {
        // Login is host, port, user and password separated by commas. The section named Kaputt in
        // the refused-login test uses colons instead and is rejected.
        return "[" + name + "]\nLogin=127.0.0.1," + std::to_string(port_) + ",kwz,geheim\n" + more + "\n";
    }
    void Ini(const std::string& application, const std::string& sections) {
        qx_test::WriteFile(ini_, "[APPLIKATION]\n" + application + "\n" + sections);
    }
    std::string LastDate(const char* section) {
        char value[64];
        // "none" comes back while the section has no LastDate key.
        GetPrivateProfileString(section, "LastDate", "none", value, sizeof value, ini_.c_str());
        return value;
    }

    // Runs the client to its end; its standard output.
    std::string RunClient(std::vector<std::string> args = {}) {
        // The INI path is always the client's first argument, ahead of any switches.
        args.insert(args.begin(), ini_);
        qx_test::Process client(QX_PROGRAM_QX_ARC_CLT, args);
        const auto status = client.WaitFor(20s);
        // The standard output is returned even when the client hangs, so the failing checks can
        // still print it.
        EXPECT_TRUE(status.has_value()) << "qx_arc_clt did not end\n" << client.Stdout();
        if (status) {
            EXPECT_TRUE(WIFEXITED(*status)) << client.Stdout();
        }
        return client.Stdout();
    }

    // The server's query mode.
    std::string Query(const std::vector<std::string>& what) {
        // Runs the same server program with only the database and the given switches. It does not
        // listen here and must end with exit code 0.
        std::vector<std::string> args = {"--db", db_};
        args.insert(args.end(), what.begin(), what.end());
        qx_test::Process query(QX_PROGRAM_QX_ARCSRV, args);
        const auto status = query.WaitFor(10s);
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << query.Stderr();
        return query.Stdout();
    }
    std::string Tag(int tag) { return Query({"--query", std::to_string(tag)}); }

    qx_test::Sandbox sandbox_;
    std::unique_ptr<LogQueue> log_;
    std::unique_ptr<qx_test::Process> datasrv_;
    std::unique_ptr<qx_test::Process> server_;
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
    std::string ini_;
    std::string db_;
    int port_ = 0;
    int servers_ = 0;
};

// Header of the --query output. A row's status and status_sends columns stay empty when no status
// word was sent for that slot.
constexpr const char* kHeader = "slot_utc,value,status,value_sends,status_sends\n";

TEST_F(ArcSystemTest, SlotsStatusAndCurrentValuesArriveOnceAndLastDateSurvivesARestart) {
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 8, 0), At(15, 10, 15), At(15, 9, 45)));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Ini("Wait=-1\nStatus=1\nIst=1", Section("Nummern", "TAGOffset=1000") + Section("Feld", "UserfeldTAG=FERN"));
    RunClient();

    // The 10:15 example: 09:30 to 10:15, the status words of tag 1 only.
    EXPECT_EQ(Tag(1001), std::string(kHeader) +
                             "2024-03-15 09:30:00,570,570,1,1\n"
                             "2024-03-15 09:45:00,585,585,1,1\n"
                             "2024-03-15 10:00:00,600,600,1,1\n"
                             "2024-03-15 10:15:00,615,615,1,1\n");
    // With TAGOffset 1000, tag 2 appears as 1002. Its 09:45 value was NaN, and it has no status
    // words.
    EXPECT_EQ(Tag(1002), std::string(kHeader) +
                             "2024-03-15 09:30:00,285,,1,\n"
                             "2024-03-15 09:45:00,#QNAN,,1,\n"
                             "2024-03-15 10:00:00,300,,1,\n"
                             "2024-03-15 10:15:00,307.5,,1,\n");
    // The user field numbers: 77 and 79; tag 2 (value 0) is not sent.
    EXPECT_EQ(Tag(77), Tag(1001));
    // 79 is the FERN number of tag 3, whose value is minus the minute of the day.
    EXPECT_NE(Tag(79).find("2024-03-15 10:15:00,-615,"), std::string::npos) << Tag(79);
    EXPECT_EQ(Tag(78), kHeader);
    const std::string current = Query({"--current"});
    // The current values come from Ist and Status in the configuration. Tag 2 has no Status line,
    // and its status arrives as 4294967295, with all 32 bits set.
    EXPECT_NE(current.find("\n1001,71.5,16,"), std::string::npos) << current;
    EXPECT_NE(current.find("\n1002,42.25,4294967295,"), std::string::npos) << current;
    EXPECT_NE(current.find("\n77,71.5,16,"), std::string::npos) << current;
    // Both sections record the last slot sent, 10:15.
    EXPECT_EQ(LastDate("Nummern"), FormatLastDate(At(15, 10, 15)));
    EXPECT_EQ(LastDate("Feld"), FormatLastDate(At(15, 10, 15)));
    EXPECT_NE(log_->Text().find("2,0: ARCHIV-CLIENT-OK   : 003C"), std::string::npos) << log_->Text();

    // After a restart only the new slots go; nothing is sent twice.
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 10, 30), At(15, 10, 45)));
    RunClient();
    // A row sent a second time would show a send count of 2.
    const std::string rows = Tag(1001);
    EXPECT_NE(rows.find("2024-03-15 10:45:00,645,645,1,1\n"), std::string::npos) << rows;
    EXPECT_EQ(rows.find(",2,"), std::string::npos) << rows;
    // The 30 archive rows are five numbers (1001 to 1003, 77 and 79) times the six slots from
    // 09:30 to 10:45.
    EXPECT_EQ(Query({"--counts"}), "archive,archive_status,current,current_status\n30,18,5,5\n");
}

TEST_F(ArcSystemTest, BlocksOfTwoAndAFutureLastDate) {
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 9, 0), At(15, 10, 15)));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Ini("Wait=-1\nAnzIntervall=2\nDelta=3600",
        Section("Nummern", "TAGOffset=0") +
            Section("Zukunft", "TAGOffset=2000\nLastDate=" + FormatLastDate(At(17, 10, 15))));
    RunClient();
    // The text is read once, so every search below sees the same lines.
    const std::string log = log_->Text();
    EXPECT_NE(log.find("3,0: Blockgroe\xEF\xBF\xBD"
                       "e 2, BlockAnzahl: 3, Anzahl Werte 5 \n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("von 2024.03.15 09:15:00 bis 2024.03.15 10:15:00 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Send-Archiv von 2024.03.15 09:15:00 bis 2024.03.15 09:45:00"), std::string::npos) << log;
    EXPECT_NE(log.find("Send-Archiv von 2024.03.15 10:00:00 bis 2024.03.15 10:15:00"), std::string::npos) << log;
    EXPECT_NE(log.find("Archiv-Werte: 0;  Archiv-TAGs: 3"), std::string::npos) << log;
    // Every row of tag 1 has the same length, because its values 555 to 615 all have three digits.
    // Five rows of that length therefore mean the five slots from 09:15 to 10:15 arrived.
    EXPECT_EQ(Tag(1).size() - std::string(kHeader).size(), 5 * std::string("2024-03-15 09:15:00,555,,1,\n").size());
    EXPECT_EQ(Tag(2001), kHeader) << "the future LastDate sends nothing this cycle";
    // The future LastDate is set back to the last archived slot.
    EXPECT_EQ(LastDate("Zukunft"), FormatLastDate(At(15, 10, 15)));
}

TEST_F(ArcSystemTest, OneOffRangeAndAWrongRange) {
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 5, 0), At(15, 10, 15)));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Ini("Wait=30\nIst=1", Section("Nummern", "TAGOffset=0"));
    const std::string out = RunClient({"-DF=2024.03.15", "-TF=06:00", "-DT=2024.03.15", "-TT=07:00"});
    EXPECT_NE(out.find("DatumVon 2024.03.15 06:00:00   DatumBis 2024.03.15 07:00:00 \n"), std::string::npos) << out;
    EXPECT_EQ(Tag(1), std::string(kHeader) +
                          "2024-03-15 06:00:00,360,,1,\n2024-03-15 06:15:00,375,,1,\n"
                          "2024-03-15 06:30:00,390,,1,\n2024-03-15 06:45:00,405,,1,\n"
                          "2024-03-15 07:00:00,420,,1,\n");
    // The one-off run leaves LastDate unset.
    EXPECT_EQ(LastDate("Nummern"), "none");
    // The 15 rows are five slots of tags 1 to 3. The run sent neither status words nor current
    // values, although Ist=1.
    EXPECT_EQ(Query({"--counts"}), "archive,archive_status,current,current_status\n15,0,0,0\n");

    // The start day lies after the end day.
    const std::string wrong = RunClient({"-DF=2024.03.16", "-DT=2024.03.15"});
    EXPECT_NE(wrong.find("Falsche Zeitangaben!!\nProgramm wird beendet!!"), std::string::npos) << wrong;
    EXPECT_EQ(Query({"--counts"}), "archive,archive_status,current,current_status\n15,0,0,0\n");
}

TEST_F(ArcSystemTest, RefusedLoginIsAnErrorWithCode1) {
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 10, 0), At(15, 10, 15)));
    ASSERT_NO_FATAL_FAILURE(StartServer({"--refuse-login"}));
    // A second server section whose Login uses colons instead of commas.
    Ini("Wait=-1", Section("Nummern", "TAGOffset=0") + "[Kaputt]\nLogin=127.0.0.1:2500:kwz:geheim\n");
    const std::string out = RunClient();
    const std::string log = log_->Text();
    EXPECT_NE(log.find("4,0: Zyklische Serveranmeldung (127.0.0.1) nicht erfolgt"), std::string::npos) << log;
    EXPECT_NE(log.find("5,1: ARCHIV-CLIENT-ERROR: 0080"), std::string::npos) << log;
    // A Login value without its commas: refused, naming the section.
    EXPECT_NE(log.find("4,0: Server Kaputt: Login ungueltig"), std::string::npos) << log;
    EXPECT_NE(out.find("FEHLER: QX_Login rc=-1"), std::string::npos) << out;
    // The password must not appear in the client's output.
    EXPECT_EQ(out.find("geheim"), std::string::npos) << out;
    EXPECT_EQ(LastDate("Nummern"), "none");
    EXPECT_EQ(Query({"--counts"}), "archive,archive_status,current,current_status\n0,0,0,0\n");
}

// A server that misbehaves: the client goes on, sends again in its next
// cycle where the server did not take a row, and in the end the database
// holds every slot exactly once.
TEST_F(ArcSystemTest, MisbehavingServersEndWithEverySlotOnce) {
    ASSERT_NO_FATAL_FAILURE(Rows(At(15, 9, 0), At(15, 10, 15)));
    struct Case {
        std::vector<std::string> switches;
        const char* resend;  // the send count of 09:30 afterwards
    } cases[] = {
        {{"--refuse-rows=1"}, "1"},      // 09:30 refused once, stored at the second try
        {{"--close-mid-frame=2"}, "2"},  // cut in 09:45: the block goes again
        {{"--stall-ms=1500"}, "1"},      // a late answer is still an answer
        {{"--short-answers"}, "1"},      // no result word: taken
        {{"--garbage-answers"}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches[0]);
        ASSERT_NO_FATAL_FAILURE(StartServer(c.switches));
        // Wait=1 keeps the client running in cycles until Stop, so a slot the server did not take
        // goes again in a later cycle.
        Ini("Wait=1", Section("Nummern", "TAGOffset=0"));
        qx_test::Process client(QX_PROGRAM_QX_ARC_CLT, {ini_});
        const bool done =
            qx_test::WaitUntil([&] { return LastDate("Nummern") == FormatLastDate(At(15, 10, 15)); }, 15s);
        // Stop in the attached shared state ends the client. It is cleared right after the wait so
        // that the next case's client is not stopped at once.
        qx::attach_state().info->Stop = 1;
        const auto status = client.WaitFor(10s);
        qx::attach_state().info->Stop = 0;
        ASSERT_TRUE(done) << client.Stdout() << server_->Stdout();
        ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << "the client must survive and end on Stop";
        // Each server starts with its own empty database. Tag 1 therefore holds exactly these four
        // rows, and only the send count at 09:30 depends on the case.
        EXPECT_EQ(Tag(1), std::string(kHeader) + "2024-03-15 09:30:00,570,," + c.resend +
                              ",\n2024-03-15 09:45:00,585,,1,\n2024-03-15 10:00:00,600,,1,\n"
                              "2024-03-15 10:15:00,615,,1,\n")
            << server_->Stdout();
    }
}

// The server's own frame checks: a malformed frame gets a negative result
// and never takes the server down.
TEST_F(ArcSystemTest, ServerAnswersMalformedFramesNegatively) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    int sock = -1;
    char password[] = "geheim";
    // A result of 1 means the login was accepted.
    ASSERT_EQ(QXNetApi_Login(port_, "127.0.0.1", "kwz", password, &sock), 1);
    // A frame whose count does not match its length: refused, connection kept.
    std::vector<uint8_t> payload;
    const int32_t remote[2] = {9, 10};
    const double values[2] = {1.0, 2.0};
    arc::BuildPayload(payload, arc::kArchiveValues, kInter, At(15, 10, 0), 2, remote, values, nullptr);
    // Writes 3 into bytes 16 to 19 of a payload built for two entries, giving the frame a count
    // that does not match its length.
    arc::Store<int32_t>(payload.data() + 16, 3);
    EXPECT_EQ(ServerSendFrame(&sock, arc::kArchiveValues, int(payload.size()), payload.data()), -2);
    // An unknown frame type, 7, is refused in the same way.
    EXPECT_EQ(ServerSendFrame(&sock, 7, int(payload.size()), payload.data()), -2);
    ASSERT_GE(sock, 0);
    // After both refusals the same socket still takes a proper frame with 2 values. Tag 9 ends up
    // with only this row, value 1 at 10:00.
    EXPECT_EQ(ServerWriteArchiv(2, remote, values, &sock, kInter, At(15, 10, 0)), 2);
    // A broken header: refused, and the server drops the connection.
    std::vector<uint8_t> junk(64, 0x5A);
    char answer[arc::kAnswerBufferSize];
    // 64 bytes of 0x5A make no valid header. The answer's result word is read from its first
    // kAnswerLength bytes.
    const int rc = QX_SendReceiveEx(&sock, reinterpret_cast<const char*>(junk.data()), int(junk.size()), answer,
                                    int(sizeof answer));
    ASSERT_GT(rc, 0);
    EXPECT_EQ(arc::AnswerResult({reinterpret_cast<uint8_t*>(answer), arc::kAnswerLength}), -2);
    QX_CleanupSocket(&sock);
    // A wrong password, and a login that is no login.
    char wrong[] = "falsch";
    EXPECT_EQ(QXNetApi_Login(port_, "127.0.0.1", "kwz", wrong, &sock), -1);
    // A bare connection, without the login exchange.
    ASSERT_EQ(QX_Connect(port_, "127.0.0.1", &sock), 0);
    const char garbage[] = "\xD9\xBB\xAB\x01 no login";
    EXPECT_GT(QX_SendReceiveEx(&sock, garbage, int(sizeof garbage - 1), answer, int(sizeof answer)), 0);
    EXPECT_NE(std::string(answer).find("ERROR Login"), std::string::npos);
    QX_CleanupSocket(&sock);
    // The server survived every malformed input and logged the length mismatch.
    EXPECT_TRUE(server_->Running());
    EXPECT_NE(server_->Stdout().find("malformed frame: length does not match"), std::string::npos) << server_->Stdout();
    EXPECT_EQ(Tag(9), std::string(kHeader) + "2024-03-15 10:00:00,1,,1,\n");
}

}  // namespace

namespace {

// A connected but idle client does not hold up another one.
TEST_F(ArcSystemTest, ServerServesSeveralClientsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    int idle = -1;
    int busy = -1;
    char password[] = "geheim";
    ASSERT_EQ(QXNetApi_Login(port_, "127.0.0.1", "kwz", password, &idle), 1);
    // busy logs in by hand, with the scrambled password and a 5-second limit, while idle is
    // already logged in and sends nothing.
    ASSERT_EQ(QX_Connect(port_, "127.0.0.1", &busy), 0);
    const std::string login = "SYSTAGNR,kwz," + arc::Scramble("geheim");
    char answer[64];
    ASSERT_GT(arc::SendReceiveWithin(&busy, login.data(), int(login.size()), answer, int(sizeof answer), 5), 0);
    std::vector<uint8_t> payload;
    const int32_t remote[1] = {5};
    const double value[1] = {1.25};
    arc::BuildPayload(payload, arc::kArchiveValues, kInter, At(15, 10, 0), 1, remote, value, nullptr);
    // busy's frame is answered while idle sits connected but silent. idle's own frame is then
    // answered too.
    EXPECT_EQ(arc::SendFrameWithin(&busy, arc::kArchiveValues, int(payload.size()), payload.data(), 5), 1);
    arc::BuildPayload(payload, arc::kArchiveValues, kInter, At(15, 10, 15), 1, remote, value, nullptr);
    EXPECT_EQ(arc::SendFrameWithin(&idle, arc::kArchiveValues, int(payload.size()), payload.data(), 5), 1);
    QX_CleanupSocket(&idle);
    QX_CleanupSocket(&busy);
    // Both connections stored their slot under tag 5.
    EXPECT_EQ(Tag(5), std::string(kHeader) + "2024-03-15 10:00:00,1.25,,1,\n2024-03-15 10:15:00,1.25,,1,\n");
}

}  // namespace
