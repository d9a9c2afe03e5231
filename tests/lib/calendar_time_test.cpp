// Jul time: breaking down and building up, second counts, trimming, the
// clock and calendar stepping.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qx.h"

namespace {

// Renders a broken-down time as zero-padded "YYYY-MM-DD hh:mm:ss" text, so expectations can be
// written as dates and failures read as dates.
std::string Text(const time_velmo& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.min, t.sec);
    return text;
}

// Compares only the six calendar fields, so a round trip counts as exact when every one of them
// matches.
bool Equal(const time_velmo& a, const time_velmo& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.min == b.min &&
           a.sec == b.sec;
}

std::string Broken(double jul) {
    time_velmo t;
    JulToTime(jul, &t);
    return Text(t);
}

// Builds a Jul value from calendar fields, with the time of day defaulting to midnight; for
// example, Jul(2024, 1, 1, 6) gives 45292.25.
double Jul(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    return TimeToJul(time_velmo{year, month, day, hour, min, sec});
}

TEST(JulToTime, BreaksDownWithRoundingToTheNearestSecond) {
    struct Case {
        double jul;
        const char* text;
    };
    // Day 0 is 1899-12-30, the whole part counts days and the fraction is the time of day, so 0.25
    // of a day is 21600 s, which is 06:00:00. In the 1/512 cases, 86400/512 = 168.75 s ends at 169
    // s (00:02:49), while 337.5 s, exactly one half, ends at 337 s (00:05:37).
    const Case cases[] = {
        {0.0, "1899-12-30 00:00:00"},
        {2.0, "1900-01-01 00:00:00"},
        {25569.0, "1970-01-01 00:00:00"},
        {36526.0, "2000-01-01 00:00:00"},
        {45292.25, "2024-01-01 06:00:00"},
        {1.5, "1899-12-31 12:00:00"},
        // 0.0864 s before midnight rounds into the next day
        {45292.999999, "2024-01-02 00:00:00"},
        // 168.75 s rounds up, 337.5 s (exactly one half) rounds down
        {1.0 + 1.0 / 512, "1899-12-31 00:02:49"},
        {1.0 + 2.0 / 512, "1899-12-31 00:05:37"},
        {-693593.0, "0001-01-01 00:00:00"},
    };
    // Streams the Jul value into each failure message so a failing case can be told apart from the
    // others.
    for (const Case& c : cases) EXPECT_EQ(Broken(c.jul), c.text) << c.jul;
}

TEST(JulToTime, MissingOrAbsurdTimesLeaveTheRecordCleared) {
    // Covers NaN from GetNan and from the macro, both infinities and values far outside the
    // calendar; each must zero all six fields rather than keep the record's earlier 1..6.
    const double absurd[] = {GetNan(), NAN, INFINITY, -INFINITY, 1e300, -1e12};
    for (double jul : absurd) {
        time_velmo t{1, 2, 3, 4, 5, 6};
        JulToTime(jul, &t);
        EXPECT_EQ(Text(t), "0000-00-00 00:00:00") << jul;
    }
    JulToTime(1.0, nullptr);  // no record, no crash
}

// Out-of-range fields are not rejected: hour 25 rolls into the next day, an all-zero date adds no
// days, and INT_MAX fields still give a finite result.
TEST(TimeToJul, BuildsUpWithoutCheckingTheTimeOfDay) {
    EXPECT_DOUBLE_EQ(Jul(1899, 12, 31, 12), 1.5);
    EXPECT_DOUBLE_EQ(Jul(2024, 1, 1, 6), 45292.25);
    EXPECT_DOUBLE_EQ(Jul(2024, 1, 1, 25), Jul(2024, 1, 2, 1));
    EXPECT_DOUBLE_EQ(Jul(0, 0, 0, 12), 0.5);  // all-zero date: day part 0
    EXPECT_TRUE(std::isfinite(TimeToJul(time_velmo{INT_MAX, 1, 1, INT_MAX, INT_MAX, INT_MAX})));
}

// Every whole second of days spread over years 1 to 9999 survives
// TimeToJul and JulToTime.
TEST(TimeToJul, JulToTimeInvertsItForEverySecondOfSampleDays) {
    // Samples the epoch day, a leap day and 9999-12-31, then day numbers from 1 to 3652059 in
    // strides of 36011.
    std::vector<long> days = {QX_JUL_EPOCH_DAY, gregtojday({2, 29, 2000}), gregtojday({12, 31, 9999})};
    for (long jday = 1; jday <= 3652059; jday += 36011) days.push_back(jday);
    int failures = 0;
    for (long jday : days) {
        const GDATE g = jdaytogreg(jday);
        // Tries all 86400 seconds of each sampled day, splitting the count into hour, minute and
        // second; for example, 3725 gives 01:02:05.
        for (int second = 0; second < 86400; ++second) {
            const time_velmo t{g.year, g.month, g.day, second / 3600, second / 60 % 60, second % 60};
            time_velmo back;
            JulToTime(TimeToJul(t), &back);
            // Reports only the first ten mismatches, so a broad rounding error does not flood the
            // output; the total is still checked afterwards.
            if (!Equal(back, t) && ++failures <= 10) ADD_FAILURE() << Text(t) << " came back as " << Text(back);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(JulToLongLong, CountsWholeSecondsSince1899) {
    // 25569 days times 86400 is 2209161600 s, so the count starts at day 0.
    EXPECT_EQ(JulToLongLong(25569.0), 2209161600LL);
    EXPECT_EQ(JulToLongLong(1.5), 86400LL + 43200);
    EXPECT_EQ(JulToLongLong(1.0 + 0.9 / 86400), 86400LL);  // cut, not rounded
    // A NaN input yields 0 rather than an undefined conversion.
    EXPECT_EQ(JulToLongLong(GetNan()), 0);
}

TEST(TrimTime, CutsDownToTheIntervalStart) {
    const double day = Jul(2024, 5, 6);
    struct Case {
        int interval;
        double jul;
        double expected;
    };
    // Intervals are counted from midnight. 36899.95 s lies within a tenth of a second of 36900 s,
    // which is 10:15:00, so it trims to 10:15. 36899.8 s is outside that allowance and falls back
    // to 36000 s, which is 10:00.
    const Case cases[] = {
        {900, day + 36899.95 / 86400, Jul(2024, 5, 6, 10, 15)},  // a tenth of a second allowance
        {900, day + 36899.8 / 86400, Jul(2024, 5, 6, 10, 0)},
        {1, day + 3600.4 / 86400, Jul(2024, 5, 6, 1, 0, 0)},
        {3600, Jul(2024, 5, 6, 23, 59, 59), Jul(2024, 5, 6, 23)},
        // 7 s does not divide the day: the intervals restart at midnight
        {7, Jul(2024, 5, 7, 0, 0, 6), Jul(2024, 5, 7)},
        {7, Jul(2024, 5, 7, 0, 0, 8), Jul(2024, 5, 7, 0, 0, 7)},
        // no interval: nothing to cut (and no division by zero)
        {0, day + 0.3, day + 0.3},
        {-5, day + 0.3, day + 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " at " + Broken(c.jul));
        // A tolerance of 1e-9 days (about 86 microseconds) absorbs floating-point error in the
        // sums built above.
        EXPECT_NEAR(TrimTime(c.interval, c.jul), c.expected, 1e-9);
    }
    // NaN passes through as NaN.
    EXPECT_TRUE(std::isnan(TrimTime(900, GetNan())));
}

TEST(DateAdd, StepsByEveryInterval) {
    struct Case {
        const char* interval;
        int n;
        double from;
        double to;
    };
    const double t = Jul(2024, 1, 15, 10, 20, 30);
    // Month, quarter and year steps clamp the day to the length of the target month and keep the
    // time of day: Jan 31 plus one month is Feb 29 in 2024 and Feb 28 in 2023. "y" and "w" add
    // days like "d", and "ww" adds weeks. Case is ignored ("M", "YYYY"), and unknown codes,
    // including "mm" and the empty string, return the input unchanged.
    const Case cases[] = {
        {"m", 1, Jul(2024, 1, 31, 10, 20, 30), Jul(2024, 2, 29, 10, 20, 30)},
        {"m", 1, Jul(2023, 1, 31), Jul(2023, 2, 28)},
        {"m", -1, Jul(2024, 3, 31), Jul(2024, 2, 29)},
        {"m", -1, Jul(2023, 3, 31), Jul(2023, 2, 28)},
        {"m", -13, Jul(2024, 1, 15), Jul(2022, 12, 15)},
        {"m", 11, Jul(2024, 1, 15), Jul(2024, 12, 15)},
        {"m", 12, t, Jul(2025, 1, 15, 10, 20, 30)},
        {"M", -12, t, Jul(2023, 1, 15, 10, 20, 30)},
        {"m", 25, Jul(2024, 11, 30), Jul(2026, 12, 30)},
        {"yyyy", 1, Jul(2024, 2, 29, 6), Jul(2025, 2, 28, 6)},
        {"YYYY", -4, Jul(2024, 2, 29), Jul(2020, 2, 29)},
        {"q", 1, Jul(2024, 11, 30), Jul(2025, 2, 28)},
        {"q", -2, t, Jul(2023, 7, 15, 10, 20, 30)},
        {"d", -15, t, Jul(2023, 12, 31, 10, 20, 30)},
        {"y", 1, t, t + 1},
        {"w", 3, t, t + 3},
        {"ww", 2, t, Jul(2024, 1, 29, 10, 20, 30)},
        {"h", 14, t, Jul(2024, 1, 16, 0, 20, 30)},
        {"n", -21, t, Jul(2024, 1, 15, 9, 59, 30)},
        {"s", 30, t, Jul(2024, 1, 15, 10, 21, 0)},
        {"x", 5, t, t},
        {"", 5, t, t},
        {"mm", 5, t, t},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interval) + " " + std::to_string(c.n) + " from " + Broken(c.from));
        const double got = DateAdd(c.interval, c.n, c.from);
        // Checks both the rendered text, which makes failures readable, and the raw value, which
        // also catches drift of less than a second.
        EXPECT_EQ(Broken(got), Broken(c.to));
        EXPECT_NEAR(got, c.to, 1e-9);
    }
}

TEST(DateAdd, ExtremeCountsAndMissingValuesStaySafe) {
    const double t = Jul(2024, 1, 15);
    // A null interval leaves the time unchanged.
    EXPECT_EQ(DateAdd(nullptr, 1, t), t);
    EXPECT_TRUE(std::isnan(DateAdd("m", 1, GetNan())));
    EXPECT_TRUE(std::isnan(DateAdd("d", 1, GetNan())));
    // Month-based steps of INT_MAX or INT_MIN must still give a finite value instead of
    // overflowing into garbage.
    for (const char* interval : {"m", "q", "yyyy"})
        for (int n : {INT_MAX, INT_MIN}) EXPECT_TRUE(std::isfinite(DateAdd(interval, n, t))) << interval << n;
}

TEST(Clock, NowFunctionsAgreeWithTheSystemClock) {
    // Fixes the time zone so that local time differs from UTC by a known nonzero offset; tzset
    // makes the C library read the new TZ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    time_t epoch = 0;
    const double utct = NowUTCT(&epoch);
    const double utc = NowUTC();
    const double local = Now();
    const time_t after = time(nullptr);
    // NowUTCT returns the Jul value of the time_t it stores, where 25569 is 1970-01-01.
    EXPECT_NEAR(utct, 25569.0 + static_cast<double>(epoch) / 86400, 1e-9);
    EXPECT_NEAR(utc, utct, 2.0 / 86400);
    struct tm broken {};
    localtime_r(&after, &broken);
    // tm_gmtoff is the zone's offset from UTC in seconds, so local minus UTC, in days, must match
    // it within two seconds.
    EXPECT_NEAR(local - utc, static_cast<double>(broken.tm_gmtoff) / 86400.0, 2.0 / 86400);
    // A null pointer is accepted, and the result lies past day 45000, which is in 2023.
    EXPECT_GT(NowUTCT(nullptr), 45000.0);
}

}  // namespace
