// The common log: line format, cutting long lines, writing through a lost
// descriptor, rotation names and rotation with compression.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ctrl.hpp"
#include "ctrl_test_support.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qx_ctrl;
using ctrl_test::Slurp;

// 2024-03-09 14:03:22 in the zone the tests set (UTC).
constexpr time_t kNinthAt140322 = 1709993002;

class LocalTimeUtc : public ::testing::Test {
protected:
    void SetUp() override {
        // With TZ=UTC0, kNinthAt140322 prints as 09-14:03:22 on every machine.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

std::string Line(const char* source, time_t when, int severity, int32_t code, std::string_view text) {
    std::array<char, kLineBufferSize> buffer;
    const std::size_t n = FormatLogLine(buffer, source, when, severity, code, text);
    // The length must equal strlen, so the buffer is zero-terminated and holds no zero inside the
    // line.
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return std::string(buffer.data(), n);
}

using LogLine = LocalTimeUtc;

TEST_F(LogLine, FormatsProgramAndOwnMessages) {
    struct Case {
        const char* source;
        int severity;
        int32_t code;
        const char* text;
        const char* line;
    } const cases[] = {
        {"CALC", 4, 0x1A, "Takt zu lang\n", "      CALC: 09-14:03:22 WARN,1A: Takt zu lang\n"},
        {kOwnSource, 3, 0, "Restarte PPP\n", "QX-CONTROL: 09-14:03:22 INFO, 0: Restarte PPP\n"},
        {"X", 0, 0, "a\n", "         X: 09-14:03:22 ----, 0: a\n"},
        {"X", 7, 0, "a\n", "         X: 09-14:03:22 ----, 0: a\n"},
        {"X", 1, 0xF, "d\n", "         X: 09-14:03:22 DEBG, F: d\n"},
        {"X", 2, 0, "ok\n", "         X: 09-14:03:22   OK, 0: ok\n"},
        {"X", 5, 0x123, "e\n", "         X: 09-14:03:22  ERR,123: e\n"},
        {"X", 5, -1, "e\n", "         X: 09-14:03:22  ERR,FFFFFFFF: e\n"},
        // no line end of its own: the next line follows on the same line
        {kOwnSource, 3, 0, "Starting WATCHDOG: nWatchDogLoop = 600",
         "QX-CONTROL: 09-14:03:22 INFO, 0: Starting WATCHDOG: nWatchDogLoop = 600"},
        {"TWENTY_CHARACTERS_AB", 3, 0, "t\n", "TWENTY_CHARACTERS_AB: 09-14:03:22 INFO, 0: t\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Line(c.source, kNinthAt140322, c.severity, c.code, c.text), c.line);
}

TEST_F(LogLine, LongLinesAreCutAtTheBufferKeepingTheLineEnd) {
    // The prefix has 33 characters, and a line holds at most 499. So 498 x plus a line end become
    // 465 x with the line end kept, 498 x without a line end become 466 x with none added, and 465
    // y plus a line end fit exactly.
    const std::string prefix = "      CALC: 09-14:03:22 WARN,1A: ";
    const std::string full(498, 'x');
    struct Case {
        std::string text;
        std::string line;
    } const cases[] = {
        // a full program text (498 characters and the line end) does not fit
        {full + "\n", prefix + std::string(499 - prefix.size() - 1, 'x') + "\n"},
        {full, prefix + std::string(499 - prefix.size(), 'x')},
        // just fitting
        {std::string(499 - prefix.size() - 1, 'y') + "\n", prefix + std::string(499 - prefix.size() - 1, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        const std::string line = Line("CALC", kNinthAt140322, 4, 0x1A, c.text);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(line.size(), kLineBufferSize - 1);
    }
}

TEST(RotatedName, IsThePathAHyphenAndTheMinute) {
    tm local{};
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 37;
    std::array<char, kRotatedNameSize> name;
    ASSERT_TRUE(RotatedLogName(name, "/tmp/qx_ctrl0.log", local));
    EXPECT_STREQ(name.data(), "/tmp/qx_ctrl0.log-2024-03-15_10-37");

    // Any log path the INI file can hold (511 characters) fits.
    const std::string longest(kLogNameSize - 1, 'p');
    ASSERT_TRUE(RotatedLogName(name, longest.c_str(), local));
    EXPECT_EQ(std::string(name.data()), longest + "-2024-03-15_10-37");

    // A buffer too small is refused, never overrun.
    std::array<char, 300> small;
    small.fill('#');
    // Only 20 of the 300 bytes are offered. On refusal the first byte holds a zero, and byte 20
    // still holds '#'.
    EXPECT_FALSE(RotatedLogName(std::span<char>(small.data(), 20), longest.c_str(), local));
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[20], '#');
}

class LogFile : public LocalTimeUtc {
protected:
    qx_test::Sandbox sandbox;
    fs::path dir = sandbox.root() / "logs";
    CtrlState state;

    void SetUp() override {
        LocalTimeUtc::SetUp();
        fs::create_directories(dir);
        state = ctrl_test::FakeState(dir);
        // The fake clock fixes the time in every line and in every rotated name.
        ctrl_test::fakes().now = kNinthAt140322;
    }
    void TearDown() override { closeLog(state); }
    fs::path log() const { return state.szLogFileName; }
};

TEST_F(LogFile, LinesBeforeTheFileOpensReachItThroughTheReopenWithANotice) {
    // -1 means the file is not open yet. The first write opens it, then appends a notice with the
    // byte count of the line just written and the new descriptor.
    ASSERT_EQ(state.LogFd, -1);
    EXPECT_GT(writeLogMsg(state, PMS_INFO, "vorher\n"), 0);
    ASSERT_GE(state.LogFd, 0);
    const std::string line = "QX-CONTROL: 09-14:03:22 INFO, 0: vorher\n";
    EXPECT_EQ(Slurp(log()), line + "writeLog: CLOSE --- OPEN --- WRITE: nRet=" + std::to_string(line.size()) +
                                ", nFd=" + std::to_string(state.LogFd) + "\n");
}

TEST_F(LogFile, ALostDescriptorIsReopenedUnderThePath) {
    ASSERT_EQ(openLog(state), 0);
    writeLogMsg(state, PMS_INFO, "eins\n");
    close(state.LogFd);  // lost behind the supervisor's back
    // The write fails on the closed descriptor, reopens the path, writes the line and then adds
    // the notice.
    EXPECT_GT(writeLogMsg(state, PMS_ERROR, "zwei\n"), 0);
    const std::string content = Slurp(log());
    EXPECT_NE(
        content.find("INFO, 0: eins\nQX-CONTROL: 09-14:03:22  ERR, 0: zwei\nwriteLog: CLOSE --- OPEN --- WRITE: nRet="),
        std::string::npos)
        << content;
    // Later lines go on without notices.
    writeLogMsg(state, PMS_INFO, "drei\n");
    EXPECT_TRUE(Slurp(log()).ends_with("INFO, 0: drei\n"));
}

TEST_F(LogFile, ALineThatCannotBeWrittenIsPrintedAndGivenUp) {
    // /dev/full opens, but every write fails with errno 28.
    std::snprintf(state.szLogFileName, sizeof state.szLogFileName, "/dev/full");
    ASSERT_EQ(openLog(state), 0);
    testing::internal::CaptureStdout();
    const int result = writeLogMsg(state, PMS_INFO, "verloren\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // A line that still fails after the reopen is returned as -1 and printed to standard output
    // with errno and the whole line.
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("writeLog: CLOSE --- OPEN --- WRITE: nRet=-1, nFd="), std::string::npos) << out;
    EXPECT_NE(out.find(", nPos=0, errno=28 (No space left on device)\nMsg=QX-CONTROL: 09-14:03:22 INFO, 0: verloren\n"),
              std::string::npos)
        << out;
}

TEST_F(LogFile, AProgramTextWithoutTerminatorStaysInItsField) {
    ASSERT_EQ(openLog(state), 0);
    QX_LogMsg message;
    std::memset(&message, 'z', sizeof message);  // text and reserved bytes without a zero
    message.severity = PMS_INFO;
    message.code = 0;
    message.time = kNinthAt140322;
    ProgEntry entry;
    std::snprintf(entry.ShortName, sizeof entry.ShortName, "LINK");
    // With no zero in the text, the whole text field is used up to the line limit: the
    // 33-character prefix and 466 z, 499 in all, with no line end.
    EXPECT_GT(writeProgMsg(state, message, entry), 0);
    const std::string content = Slurp(log());
    const std::string prefix = "      LINK: 09-14:03:22 INFO, 0: ";
    EXPECT_EQ(content, prefix + std::string(499 - prefix.size(), 'z'));
}

TEST_F(LogFile, RotationMovesTheFullFileAwayAndCompressesItWithoutAShell) {
    // A path a shell would split or run: blank, quote, semicolon.
    const fs::path odd = dir / "qx ctrl';touch INJECTED;'.log";
    std::snprintf(state.szLogFileName, sizeof state.szLogFileName, "%s", odd.c_str());
    state.nMaxLogFileSize = 1000;
    ASSERT_EQ(openLog(state), 0);
    const std::string text(60, 'r');
    std::string written;
    // Each line is 33 + 60 + 1 = 94 bytes, so the loop ends after 11 lines, at 1034 bytes, past
    // the 1000-byte limit.
    while (written.size() <= 1000) {
        writeLogMsg(state, PMS_INFO, (text + "\n").c_str());
        written += "QX-CONTROL: 09-14:03:22 INFO, 0: " + text + "\n";
    }
    // Exactly at the limit nothing happens; the check runs on a larger file.
    EXPECT_EQ(checkLog(state), 0);

    // The name is the path, a hyphen and the fixed minute, plus .gz. The uncompressed file must be
    // gone after compression.
    const fs::path rotated = odd.string() + "-2024-03-09_14-03.gz";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_FALSE(fs::exists(odd.string() + "-2024-03-09_14-03"));
    // INJECTED would exist only if the path had passed through a shell.
    EXPECT_FALSE(fs::exists(dir / "INJECTED"));
    EXPECT_FALSE(fs::exists("INJECTED"));
    // The original path now holds a new, empty file.
    EXPECT_EQ(fs::file_size(odd), 0u);

    const fs::path copy = dir / "copy.gz";
    fs::copy_file(rotated, copy);
    // A copy is decompressed so that the rotated file itself stays in place.
    ASSERT_EQ(std::system(("gzip -d '" + copy.string() + "'").c_str()), 0);
    EXPECT_EQ(Slurp(dir / "copy"), written);

    // New lines go to the new file.
    writeLogMsg(state, PMS_INFO, "neu\n");
    EXPECT_EQ(Slurp(odd), "QX-CONTROL: 09-14:03:22 INFO, 0: neu\n");
}

TEST_F(LogFile, RotationsWithinOneMinuteKeepEveryFile) {
    // Each 41-byte "Runde i" line is over the 10-byte limit. Within the same minute the second and
    // third names get -2 and -3 before .gz.
    state.nMaxLogFileSize = 10;
    ASSERT_EQ(openLog(state), 0);
    const std::string stamp = log().string() + "-2024-03-09_14-03";
    const std::vector<std::string> rotated = {stamp + ".gz", stamp + "-2.gz", stamp + "-3.gz"};
    for (std::size_t i = 0; i < rotated.size(); ++i) {
        writeLogMsg(state, PMS_INFO, ("Runde " + std::to_string(i) + "\n").c_str());
        EXPECT_EQ(checkLog(state), 0);
        ASSERT_TRUE(fs::exists(rotated[i])) << rotated[i];
    }
    for (std::size_t i = 0; i < rotated.size(); ++i) {
        const fs::path copy = dir / ("copy" + std::to_string(i));
        fs::copy_file(rotated[i], copy.string() + ".gz");
        ASSERT_EQ(std::system(("gzip -d '" + copy.string() + ".gz'").c_str()), 0);
        EXPECT_EQ(Slurp(copy), "QX-CONTROL: 09-14:03:22 INFO, 0: Runde " + std::to_string(i) + "\n");
    }
}

TEST_F(LogFile, NoRotationUpToTheLimit) {
    state.nMaxLogFileSize = 1000;
    ASSERT_EQ(openLog(state), 0);
    // The text is 966 characters. With prefix and line end a line would be exactly 1000 bytes, but
    // it is cut to 499, so two lines make 998.
    const std::string text(1000 - 33 - 1, 'k');
    writeLogMsg(state, PMS_INFO, (text + "\n").c_str());  // cut to 499 bytes
    writeLogMsg(state, PMS_INFO, (text + "\n").c_str());
    ASSERT_LE(fs::file_size(log()), 1000u);
    EXPECT_EQ(checkLog(state), 0);
    // Only the log file is in the directory, so nothing was rotated.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LogFile, ADeletedLogFileIsCreatedAnewWhenItsRotationFails) {
    state.nMaxLogFileSize = 100;
    ASSERT_EQ(openLog(state), 0);
    fs::remove(log());
    // The descriptor still points at the deleted file, so the line lands there and the path does
    // not reappear.
    writeLogMsg(state, PMS_INFO, "in die geloeschte Datei, lang genug fuer die Grenze von hundert Bytes\n");
    EXPECT_FALSE(fs::exists(log()));
    testing::internal::CaptureStdout();
    checkLog(state);
    const std::string out = testing::internal::GetCapturedStdout();
    // Rotation's rename of the missing path fails with errno 2, which is printed. The file is then
    // created anew at the path.
    EXPECT_EQ(out, "writeLog: rename(): errno=2 (No such file or directory)\n");
    ASSERT_TRUE(fs::exists(log()));
    writeLogMsg(state, PMS_INFO, "wieder da\n");
    EXPECT_EQ(Slurp(log()), "QX-CONTROL: 09-14:03:22 INFO, 0: wieder da\n");
}

TEST_F(LogFile, ALogPathLongerThanThreeHundredCharactersRotates) {
    fs::path deep = dir;
    while (deep.string().size() < 420) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    const fs::path path = deep / "qx_ctrl0.log";
    std::snprintf(state.szLogFileName, sizeof state.szLogFileName, "%s", path.c_str());
    state.nMaxLogFileSize = 10;
    ASSERT_EQ(openLog(state), 0);
    writeLogMsg(state, PMS_INFO, "genug\n");
    EXPECT_EQ(checkLog(state), 0);
    // The file rotates under its full long name.
    EXPECT_TRUE(fs::exists(path.string() + "-2024-03-09_14-03.gz"));
}

}  // namespace
