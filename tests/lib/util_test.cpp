// Missing value, trimming, byte order, upper-casing, monitor output, fixed paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qx.h"
#include "sandbox.hpp"

namespace {

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// GetNan is expected to give the pattern with all 64 bits set, which IEEE 754 makes a NaN, so it
// compares unequal even to itself; IsNan is checked against zero and a large negative number as
// well.
TEST(MissingValue, IsAllBitsSetAndUnequalToItself) {
    const double nan = GetNan();
    EXPECT_EQ(Bits(nan), ~uint64_t{0});
    EXPECT_EQ(IsNan(nan), 1);
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(IsNan(0.0), 0);
    EXPECT_EQ(IsNan(-1e308), 0);
}

TEST(MissingValue, AtofnanReadsNumbersAndMissingTexts) {
    struct Case {
        const char* text;
        bool missing;
        double value;
    };
    // Text that is not a number, including empty text and spelled NaN forms, must give exactly the
    // all-bits-set pattern rather than any NaN; a number followed by junk keeps its leading
    // number, so "3.5e2x" reads as 350.
    const Case cases[] = {
        {"1.#QNAN", true, 0},
        {"#QNAN", true, 0},
        {"  #QNAN  ", true, 0},
        {"abc", true, 0},
        {"", true, 0},
        {"-nan", true, 0},
        {"nan", true, 0},
        {"3.5e2x", false, 350.0},
        {"  -12.25", false, -12.25},
        {"0", false, 0.0},
        {"1e-300", false, 1e-300},
    };
    // SCOPED_TRACE puts the failing case's text into each failure message, because the loop would
    // otherwise hide which case failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const double v = atofnan(c.text);
        if (c.missing) EXPECT_EQ(Bits(v), ~uint64_t{0});
        else EXPECT_DOUBLE_EQ(v, c.value);
    }
    // A null pointer is read as missing too.
    EXPECT_EQ(IsNan(atofnan(nullptr)), 1);
}

TEST(StrTrim, TrimsAsTheCallerAsks) {
    struct Case {
        std::string input;
        int field;
        int length;
        std::string expected;
    };
    const Case cases[] = {
        // tab, "ab" and two blanks with the text's own length
        {"\tab  ", 0, 5, "ab"},
        // leading blanks removed, trailing blanks kept when the field is longer than the text
        {"  ab  ", 64, 64, "ab  "},
        {"ab \r\n", 0, 5, "ab"},
        {"a\tb", 0, 3, "a b"},
        {"   ", 0, 3, ""},
        {"x", 0, 1, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The buffer is zero-filled and one byte longer than the field or length, so the trimmed
        // text always ends in a NUL and the zero check below stays inside the buffer.
        std::string buffer(static_cast<size_t>(c.field > 0 ? c.field : c.length) + 1, '\0');
        std::memcpy(buffer.data(), c.input.data(), c.input.size());
        // Only c.length bytes are given to StrTrim, even when the buffer is longer, so trailing
        // blanks past that length stay.
        StrTrim(buffer.data(), c.length);
        EXPECT_STREQ(buffer.c_str(), c.expected.c_str());
        // Everything behind the text up to the length is zero.
        for (int i = static_cast<int>(c.expected.size()); i < c.length; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    }
}

TEST(StrTrim, NeverReadsPastTheLength) {
    // No NUL inside the given length: the trim must stay within it.
    char field[4] = {' ', 'a', ' ', ' '};
    // The input " a  " holds no NUL, so the trimmed "a" must be ended by a NUL written at index 1,
    // inside the four bytes.
    StrTrim(field, 4);
    EXPECT_EQ(field[0], 'a');
    EXPECT_EQ(field[1], '\0');
    char untouched[2] = {'q', 'z'};
    // A zero length and a null pointer must both return without touching memory.
    StrTrim(untouched, 0);
    StrTrim(nullptr, 5);
    // StrTrimLen over one byte is expected to return 0, and together with the calls above it must
    // leave 'q' and 'z' as they were.
    EXPECT_EQ(StrTrimLen(untouched, 1), 0);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(untouched[1], 'z');
}

TEST(SmallUtilities, ByteOrderCaseAndCarriageReturns) {
    // swab_long reverses all four bytes, so 0x12345678 becomes 0x78563412; swab_short swaps two,
    // so 0x1234 becomes 0x3412.
    EXPECT_EQ(swab_long(0x12345678u), 0x78563412u);
    EXPECT_EQ(swab_short(0x1234u), 0x3412u);
    // _strupr returns its own argument; ASCII letters are upper-cased, while the digit, the dash
    // and the non-ASCII bytes of "ä" are expected to stay as they are.
    char text[] = "Abc-z9ä";
    EXPECT_EQ(_strupr(text), text);
    EXPECT_STREQ(text, "ABC-Z9ä");
    char line[] = "a\rb\r\rc\r";
    // Each CR within the first six characters becomes '~'.
    nocr(line, 6);  // the last CR lies beyond the count
    EXPECT_STREQ(line, "a~b~~c\r");
}

TEST(MonitorOutput, WritesTheFormattedTextAndCutsAt8191) {
    testing::internal::CaptureStdout();
    // The formatted text goes to stdout and the call returns 0.
    EXPECT_EQ(ux_print_moni("QXInit-ERROR: %d\n", -5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QXInit-ERROR: -5\n");

    const std::string long_text(9000, 'x');
    testing::internal::CaptureStdout();
    ux_print_moni("%s", long_text.c_str());
    // A 9000-character text is cut, so that exactly 8191 bytes come out.
    EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 8191u);
}

// QX_FixedPath returns the length written, 25 for the first path's 25 characters; when QX_ROOT is
// unset or empty the path is copied unchanged.
TEST(FixedPath, ResolvesBelowQxRootOnlyWhenSet) {
    char out[256];
    unsetenv("QX_ROOT");
    EXPECT_EQ(QX_FixedPath("/home/kwz/ra_vuvuvizi.ini", out, sizeof out), 25);
    EXPECT_STREQ(out, "/home/kwz/ra_vuvuvizi.ini");
    setenv("QX_ROOT", "", 1);
    QX_FixedPath("/tmp/ini.sema", out, sizeof out);
    EXPECT_STREQ(out, "/tmp/ini.sema");
    setenv("QX_ROOT", "/tmp/s/", 1);
    QX_FixedPath("/sys/class/gpio/export", out, sizeof out);
    // With QX_ROOT "/tmp/s/" the result has a single slash at the join, not two.
    EXPECT_STREQ(out, "/tmp/s/sys/class/gpio/export");
    // When the result does not fit the 10-byte output, the call returns -1.
    EXPECT_EQ(QX_FixedPath("/sys/class/gpio/export", out, 10), -1);
    // Unsetting the variable keeps later tests in this process from seeing a root.
    unsetenv("QX_ROOT");
}

}  // namespace
