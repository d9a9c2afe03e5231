// The pieces of one export file: period numbering, time stamp, file name,
// data line, file content and the write that shows only complete files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "export_file.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace qx_export;

// Adds the Unix seconds as a fraction of days to 25569.0, so epoch 86400 gives 25570.0.
double JulOfEpoch(int64_t epoch) { return 25569.0 + static_cast<double>(epoch) / 86400.0; }

// timegm reads the fields as UTC whatever the local time zone, so the expected values don't depend
// on the machine.
int64_t UnixTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

// JulToEpoch of the day count is expected to be the Unix time plus exactly 86400, and the cases
// lie on both sides of the largest signed 32-bit value.
TEST(ExportPeriod, JulToEpochIsUnixTimePlusOneDayBeforeAndAfter2038) {
    struct Case {
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0},    {1999, 12, 31, 23, 59, 59}, {2000, 2, 29, 12, 34, 56},
        {2024, 3, 15, 10, 15, 0}, {2038, 1, 18, 3, 14, 7},  // the last second whose value fits 32 bits
        {2038, 1, 19, 3, 14, 8},  {2100, 3, 1, 0, 0, 0},      {2400, 2, 29, 23, 45, 0},
    };
    for (const Case& c : cases) {
        const int64_t unix_time = UnixTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(unix_time + 86400, JulToEpoch(JulOfEpoch(unix_time)))
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
    }
    // 2038-01-18 03:14:07 is 2147397247 seconds, and adding 86400 gives 2147483647, which is
    // exactly INT32_MAX.
    EXPECT_EQ(INT32_MAX, JulToEpoch(JulOfEpoch(UnixTime(2038, 1, 18, 3, 14, 7))));
    // Every week over two centuries, at an odd time of day.
    for (int64_t t = 0; t < UnixTime(2170, 1, 1, 0, 0, 0); t += 7 * 86400 + 3671) {
        // ASSERT stops at the first mismatch, so one error can't flood the output across thousands
        // of steps.
        ASSERT_EQ(t + 86400, JulToEpoch(JulOfEpoch(t))) << t;
    }
}

TEST(ExportPeriod, FirstPeriodIsOnlyNotedThenEveryChangeCounts) {
    // The first Observe only records its value; after that an equal value gives Same and any other
    // value gives Changed, whether it is larger or smaller.
    PeriodWatch watch;
    using Seen = PeriodWatch::Seen;
    EXPECT_EQ(Seen::First, watch.Observe(100));
    EXPECT_EQ(Seen::Same, watch.Observe(100));
    EXPECT_EQ(Seen::Changed, watch.Observe(101));
    EXPECT_EQ(Seen::Same, watch.Observe(101));
    EXPECT_EQ(Seen::Changed, watch.Observe(99)) << "a step back is a change too";
}

TEST(ExportName, StampIsUtcWithMonthNameAndMilliseconds) {
    // Milliseconds are cut, not rounded: 42999 µs gives 042 and 999999 µs gives 999.
    EXPECT_EQ("09-Dec-2024_13-21-05.042", ExportStamp(timeval{1733750465, 42999}));
    EXPECT_EQ("01-Jan-1970_00-00-00.000", ExportStamp(timeval{0, 0}));
    EXPECT_EQ("29-Feb-2040_23-59-59.999", ExportStamp(timeval{UnixTime(2040, 2, 29, 23, 59, 59), 999999}));
}

// Only %s, which takes the parts in order, and %% are accepted; a width, a flag, a length
// modifier, another conversion, a lone trailing % or a fourth %s is refused, and
// FilenameFormatValid must agree with FormatFilename in every case.
TEST(ExportName, PatternTakesAtMostThreeStringsAndPercentSigns) {
    const std::array<std::string, 3> parts{"4711", "0815", "09-Dec-2024_13-21-05.042"};
    struct Case {
        const char* format;
        const char* name;  // null: refused
    };
    const Case cases[] = {
        {"%s_%s_%s.csv", "4711_0815_09-Dec-2024_13-21-05.042.csv"},
        {"E_%s_%s_%s.csv", "E_4711_0815_09-Dec-2024_13-21-05.042.csv"},
        {"%s.csv", "4711.csv"},
        {"100%%_%s_%s.csv", "100%_4711_0815.csv"},
        {"fest.csv", "fest.csv"},
        {"", ""},
        {"%s%s%s%s.csv", nullptr},
        {"%n.csv", nullptr},
        {"%d_%s.csv", nullptr},
        {"%5s.csv", nullptr},
        {"%-s.csv", nullptr},
        {"%ls.csv", nullptr},
        {"%S.csv", nullptr},
        {"rest%", nullptr},
        {"%%%", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> name = FormatFilename(c.format, parts);
        EXPECT_EQ(c.name != nullptr, FilenameFormatValid(c.format)) << c.format;
        if (c.name == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.format;
        } else {
            EXPECT_EQ(c.name, name.value_or("<refused>")) << c.format;
        }
    }
}

TEST(ExportName, UserFieldPartsStayOneNameInsideTheDirectory) {
    // The cases show the first five characters being dropped and each '/' becoming '_', so the
    // part stays a single name; "." and ".." become underscores, and a text of five characters or
    // fewer gives nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"ZPN: 4711", "4711"},
        {"MID: a/b/../c", "a_b_.._c"},
        {"MID: /etc/passwd", "_etc_passwd"},
        {"ZPN: ..", "__"},
        {"ZPN: .", "_"},
        {"ZPN: ../x", ".._x"},
        {"abc", ""},
        {"abcde", ""},
        {"", ""},
    };
    for (const auto& [text, part] : cases) EXPECT_EQ(part, UserFieldNamePart(text)) << text;
}

// ten is 10:00 UTC as a day count; the data line's time is ten plus (rows-1)·inter, so 4 rows at
// 300 s give 10:15.
TEST(ExportFile, DataLineFromTheArchiveColumn) {
    const double nan = GetNan();
    const double ten = JulOfEpoch(UnixTime(2024, 3, 15, 10, 0, 0));
    struct Case {
        const char* what;
        std::vector<double> column;
        int rows;
        int inter;
        const char* line;  // null: no data line
    };
    const Case cases[] = {
        {"both slots", {1234.5, 1240.0}, 2, 900, "2024.03.15 10:15;0;1240;5.5\n"},
        {"end slot empty", {1234.5, nan}, 1, 900, "2024.03.15 10:00;0;-nan;-nan\n"},
        {"start slot empty", {nan, 1240.0}, 2, 900, "2024.03.15 10:15;0;-nan;-nan\n"},
        {"no rows", {nan, nan}, 0, 900, nullptr},
        {"last reading with a value", {100.0, nan, 102.5, 103.25}, 4, 300, "2024.03.15 10:15;0;103.25;3.25\n"},
        {"gap at the end", {100.0, 101.0, 102.0, nan}, 3, 300, "2024.03.15 10:10;0;102;2\n"},
        {"eight digits", {0.0, 123456789.0}, 2, 900, "2024.03.15 10:15;0;1.2345679e+08;1.2345679e+08\n"},
    };
    const std::array<std::string, 3> headers{"H0", "H1", "H2"};
    const std::string head = "H0\nH1\nH2\nTimestamp;Meter status byte;OBIS 1.8;OBIS 1.29\n";
    for (const Case& c : cases) {
        // With zero rows there is no data line, and the CSV then holds only the header lines and
        // the column line.
        const std::optional<DataLine> line = ComputeDataLine(c.column, c.rows, ten, c.inter);
        EXPECT_EQ(c.line != nullptr, line.has_value()) << c.what;
        EXPECT_EQ(head + (c.line != nullptr ? c.line : ""), CsvContent(headers, line)) << c.what;
    }
}

TEST(ExportFile, HeaderLinesKeepEmptyFields) {
    // 47 is the column line's 46 characters plus its newline.
    EXPECT_EQ(47u, kColumnLine.size());
    // An empty header field still gives its own empty line, so the column line is always the
    // fourth line.
    EXPECT_EQ("MID: 0815\n\nZeile 3\nTimestamp;Meter status byte;OBIS 1.8;OBIS 1.29\n",
              CsvContent({"MID: 0815", "", "Zeile 3"}, std::nullopt));
}

// dir_ is not created by the fixture; Names lists what the directory holds, sorted, so a leftover
// temporary file would show up.
class ExportWriteTest : public ::testing::Test {
protected:
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    qx_test::Sandbox sandbox_;
    std::filesystem::path dir_ = sandbox_.root() / "export";
};

TEST_F(ExportWriteTest, CompleteFileAppearsUnderItsNameOnly) {
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "a.csv").string();
    qx_test::WriteFile(path, std::string(500, 'x'));
    ASSERT_TRUE(WriteCsvFile(path, "neu\n"));
    // The 500-byte file of the same name is replaced by the 4-byte content, and no other entry is
    // left beside it.
    EXPECT_EQ("neu\n", qx_test::ReadFile(path)) << "an older file of the same name is replaced whole";
    EXPECT_EQ(std::vector<std::string>{"a.csv"}, Names());
}

TEST_F(ExportWriteTest, FailedWritesLeaveNothingBehind) {
    std::filesystem::create_directories(dir_ / "ordner.csv");
    // When the name is a directory or the parent directory is missing, the write returns false and
    // nothing new appears.
    EXPECT_FALSE(WriteCsvFile((dir_ / "ordner.csv").string(), "x\n")) << "the name is a directory";
    EXPECT_FALSE(WriteCsvFile((dir_ / "fehlt" / "b.csv").string(), "x\n")) << "no such directory";
    EXPECT_EQ(std::vector<std::string>{"ordner.csv"}, Names());
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "ordner.csv"));
}

TEST_F(ExportWriteTest, FileCutShortByAFullDiskNeverAppears) {
    std::filesystem::create_directories(dir_);
    // The file size limit stands in for a full disk: the write stops midway.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    rlimit small = old;
    small.rlim_cur = 20;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool written = WriteCsvFile((dir_ / "c.csv").string(), std::string(100, 'y'));
    // The old limit is restored before any check, so the listing and later writes run without the
    // 20-byte limit.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    EXPECT_FALSE(written);
    // The 100 bytes can't fit under the 20-byte limit, so neither the target nor any partial file
    // may remain.
    EXPECT_TRUE(Names().empty()) << ::testing::PrintToString(Names());
}

}  // namespace
