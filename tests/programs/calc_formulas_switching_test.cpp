// Switching, timing and actuator formulas, driven through VelmoFormel the way
// the cycle calls it, with the seconds since boot and the clock set by hand
// and the shell replaced by a recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "calc_formulas_cases.hpp"
#include "formula_families.hpp"
#include "formulas_switching.hpp"

namespace {

using calc::kNan;
using namespace calc_test;  // the formula tests' tables, calls and checks

// Tag number of the formula tag under test in every test of this file; its inputs and outputs use
// other, lower numbers.
constexpr int kSelf = 100;

// FindFormula must return an entry for each formula number exercised below; the streamed number
// names the failing one.
TEST(CalcFormulasSwitching, EveryNumberOfTheFamilyIsDispatched) {
    for (int number : {2, 3, 21, 31, 33, 36, 40, 504, 510}) EXPECT_NE(nullptr, calc::FindFormula(number)) << number;
}

// ---- Two-point switch (2, 3) -------------------------------------------------------------------

constexpr int kMeasured = 10, kCounter = 11, kMaximum = 12, kOutput = 5;

// A switch on tag kSelf after the start-up reset: thresholds 10 and 20,
// raw output 5, no mean, the given delays.
Tags& Switch(Tables& db, int number, double on_delay, double off_delay) {
    // Zeiger[0..2] name the measured, counter and maximum tags. Hdouble[0] and [1] are the low and
    // high thresholds, [2] the raw output number, [3] the mean switch, and [4] and [5] the on- and
    // off-delays in seconds. A value below 10 demands on and a value above 20 demands off, so the
    // 15 set here keeps the switch idle.
    Tags& t = FormulaTag(db, kSelf, number);
    t.Zeiger[0] = kMeasured;
    t.Zeiger[1] = kCounter;
    t.Zeiger[2] = kMaximum;
    t.Hdouble[0] = 10;
    t.Hdouble[1] = 20;
    t.Hdouble[2] = kOutput;
    t.Hdouble[3] = 0;
    t.Hdouble[4] = on_delay;
    t.Hdouble[5] = off_delay;
    // The measured tag's status ST_ALARM_L is what every evaluation below is expected to report,
    // so it must differ from 0.
    db.Value(kMeasured, 15.0, ST_ALARM_L);
    // The counter starts as NaN; the first switch-on turns it into 1, not NaN + 1.
    db.Value(kCounter, kNan);
    db.Value(kMaximum, 0.0);
    // ST_EXPIRED and WriteTime 123 are markers: the switch writes only Ist of the raw output, so
    // both must still hold after switching.
    Rohwerte& out = db.Raw(kOutput, 0.0, ST_EXPIRED);
    out.WriteTime = 123;
    // The Recorder exists only while InitVelmoFormel runs.
    Recorder quiet;
    // The start-up reset reads the fields set above, so it must come after them.
    InitVelmoFormel(&db.sys, db.tags.data());
    return t;
}

// One cycle of a switch table: the uptime and measured value to set, then the expected output,
// on/off timer deadlines (Hint[0] and [1], 0 when not running) and counter value.
struct SwitchStep {
    const char* what;
    long uptime;
    double value;
    double output;
    int32_t on_timer, off_timer;
    double switch_ons;  // Z1
};

// Each row sets the uptime and measured value, evaluates once and checks that the output is also
// mirrored into the raw output. SameValue is used for the counter because a NaN expectation must
// match a NaN counter.
void RunSteps(Tables& db, const std::vector<SwitchStep>& steps) {
    Tags& t = db[kSelf];
    for (const SwitchStep& s : steps) {
        SCOPED_TRACE(s.what);
        ManualClock::Uptime() = s.uptime;
        db[kMeasured].Ist = s.value;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_EQ(s.output, out.value);
        EXPECT_EQ(ST_ALARM_L, out.status) << "status of the measured tag";
        EXPECT_EQ(s.on_timer, t.Hint[0]);
        EXPECT_EQ(s.off_timer, t.Hint[1]);
        EXPECT_TRUE(SameValue(s.switch_ons, db[kCounter].Ist));
        EXPECT_EQ(s.output, db.roh[kOutput].Ist) << "raw output";
    }
}

// The on-timer deadline is uptime plus delay, 1000 + 0 = 1000, and it fires only once uptime is
// past it, so at 1001. The off-delay 3 gives 1010 + 3 = 1013, still on at 1013 and off at 1014.
// Only the switch-on bumps the counter; Hint[5] counts switch-offs.
TEST(CalcFormulasSwitching, SwitchOnDelayZeroActsInTheNextSecond) {
    ManualClock clock;
    Tables db;
    Tags& t = Switch(db, 2, 0, 3);
    RunSteps(db, {
                     {"idle", 999, 15, 0, 0, 0, kNan},
                     {"low value starts the on-timer", 1000, 5, 0, 1000, 0, kNan},
                     {"same second: not yet", 1000, 5, 0, 1000, 0, kNan},
                     {"next second: on, counted", 1001, 5, 1, 0, 0, 1},
                     {"still low: no second timer", 1006, 5, 1, 0, 0, 1},
                     {"high value starts the off-timer", 1010, 25, 1, 0, 1013, 1},
                     {"deadline second: still on", 1013, 25, 1, 0, 1013, 1},
                     {"off", 1014, 25, 0, 0, 0, 1},
                 });
    EXPECT_EQ(1, t.Hint[5]) << "switch-offs";
    EXPECT_EQ(1.0, t.Hdouble[8]) << "off demanded";
    EXPECT_EQ(ST_EXPIRED, db.roh[kOutput].Status) << "status of the raw output untouched";
    EXPECT_EQ(123u, db.roh[kOutput].WriteTime);
}

// While the on-timer (1010) runs, a high value neither cancels it nor starts the off-timer. At
// 1011 the switch goes on and the off-delay starts at once, 1011 + 3 = 1014, so it goes off at
// 1015.
TEST(CalcFormulasSwitching, PendingSwitchOnBlocksTheOffDelay) {
    ManualClock clock;
    Tables db;
    Switch(db, 2, 10, 3);
    RunSteps(db, {
                     {"low value", 1000, 5, 0, 1010, 0, kNan},
                     {"high while the on-timer runs", 1005, 25, 0, 1010, 0, kNan},
                     {"on; now the off-delay starts", 1011, 25, 1, 0, 1014, 1},
                     {"off after the off-delay", 1015, 25, 0, 0, 0, 1},
                 });
}

// Formula 3 switches on at the first low value, and the on-delay becomes a minimum on-time ending
// at 1000 + 10. High values before then are ignored; after it the off-delay runs as in formula 2.
// A second switch-on at 1020 sets a new minimum of 1030 and raises the counter to 2.
TEST(CalcFormulasSwitching, MinimumOnTimeSwitchesOnAtOnce) {
    ManualClock clock;
    Tables db;
    Tags& t = Switch(db, 3, 10, 3);
    RunSteps(db, {
                     {"low value: on and counted at once", 1000, 5, 1, 1010, 0, 1},
                     {"high during the minimum on-time", 1005, 25, 1, 1010, 0, 1},
                     {"minimum time over: off-delay starts", 1011, 25, 1, 0, 1014, 1},
                     {"off", 1015, 25, 0, 0, 0, 1},
                     {"low again: on, counted again", 1020, 5, 1, 1030, 0, 2},
                 });
    EXPECT_EQ(1, t.Hint[5]);
}

TEST(CalcFormulasSwitching, SwitchReferenceRules) {
    ManualClock clock;
    Tables db;
    // With both delays 0 the on-timer is set to the current uptime, 1000 here, and fires one
    // second later.
    Tags& t = Switch(db, 2, 0, 0);
    // The highest tag number is no measured value: status ST_CONFIG, input 0 switches.
    t.Zeiger[0] = QX_N_TAG;
    t.Zeiger[1] = QX_N_TAG;
    db.Value(QX_N_TAG, 5.0, ST_ALARM_H);
    calc_test::Outcome out = Evaluate(db, kSelf);
    EXPECT_EQ(ST_CONFIG, out.status);
    EXPECT_EQ(1000, t.Hint[0]);
    // One second later the deadline 1000 is passed, so the switch goes on.
    clock.Advance(1);
    out = Evaluate(db, kSelf);
    EXPECT_EQ(1.0, out.value);
    EXPECT_EQ(5.0, db[QX_N_TAG].Ist) << "the highest tag is no counter either";

    // No raw output: H2 NaN, or the last raw number.
    for (double number : {kNan, double(QX_N_ROH)}) {
        db.Raw(QX_N_ROH, 7.0);
        t.Hdouble[2] = number;
        Evaluate(db, kSelf);
        EXPECT_EQ(7.0, db.roh[QX_N_ROH].Ist);
    }
}

// With Hdouble[3] set, Summe / Anz = 20 / 4 = 5 replaces Ist 50 as the input and is stored in
// Hdouble[6]. 5 is below the low threshold, so the on-timer starts at 1000.
TEST(CalcFormulasSwitching, SwitchOnTheRunningMean) {
    ManualClock clock;
    Tables db;
    Tags& t = Switch(db, 2, 0, 0);
    Tags& z0 = db[kMeasured];
    t.Hdouble[3] = 1.0;
    z0.Ist = 50;  // the value itself would demand "off"
    z0.Summe = 20;
    z0.Anz = 4;
    Evaluate(db, kSelf);
    EXPECT_EQ(5.0, t.Hdouble[6]);
    EXPECT_EQ(1000, t.Hint[0]) << "the mean 5 is low";

    z0.Anz = 0;  // nothing summed: the value, H6 kept
    z0.Ist = 15;
    Evaluate(db, kSelf);
    EXPECT_EQ(5.0, t.Hdouble[6]);

    // Without the mean switch Hdouble[6] becomes NaN.
    t.Hdouble[3] = 0;
    Evaluate(db, kSelf);
    EXPECT_TRUE(std::isnan(t.Hdouble[6]));
}

// The timers follow the uptime, and the interval maximum follows the seconds passed as the third
// argument to Evaluate. The maximum in the maximum tag and Hint[2] keeps the highest output of the
// interval. At sec 1800, a multiple of sys.inter 900, it restarts at that cycle's output 0, while
// 1795 still keeps 1.
TEST(CalcFormulasSwitching, IntervalMaximumFollowsTheQuarterHour) {
    ManualClock clock;
    Tables db;
    db.sys.inter = 900;
    Switch(db, 2, 0, 0);
    struct Step {
        int sec;
        long uptime;
        double value;
        double output, maximum;
    };
    // The uptime rises by one per row, so a timer started in one row fires in the next.
    const Step steps[] = {
        {1000, 1000, 15, 0, 0},                          // from -1 to the output
        {1005, 1001, 5, 0, 0},                           // on-timer starts
        {1010, 1002, 5, 1, 1},                           // on
        {1015, 1003, 25, 1, 1},                          // off-timer starts
        {1020, 1004, 25, 0, 1},                          // off, the maximum stays
        {1795, 1005, 25, 0, 1}, {1800, 1006, 25, 0, 0},  // next quarter hour: the output of that cycle
    };
    for (const Step& s : steps) {
        ManualClock::Uptime() = s.uptime;
        db[kMeasured].Ist = s.value;
        EXPECT_EQ(s.output, Evaluate(db, kSelf, s.sec).value) << s.sec;
        EXPECT_EQ(s.maximum, db[kMaximum].Ist) << s.sec;
        EXPECT_EQ(s.maximum, db[kSelf].Hint[2]) << s.sec;
    }
}

// The cycle reaches the switch with Fkt 60 and filled inputs; the raw output follows.
TEST(CalcFormulasSwitching, SwitchInTheCycle) {
    // Cycle runs the whole calculation pass, so the formula's output lands in t.Ist and its status
    // in t.Status instead of an Outcome. The first cycle only starts the on-timer; five seconds
    // later the switch is on.
    ManualClock clock;
    Tables db;
    Tags& t = Switch(db, 2, 0, 0);
    db[kMeasured].Ist = 5;
    db.Cycle();
    EXPECT_EQ(0.0, t.Ist);
    clock.Advance(5);
    db.Cycle();
    EXPECT_EQ(1.0, t.Ist);
    EXPECT_EQ(1.0, db.roh[kOutput].Ist);
    EXPECT_EQ(ST_ALARM_L, t.Status);
}

// ---- SekHeute and formula 21 -------------------------------------------------------------------

TEST(CalcFormulasSwitching, SecondOfTheDayRounded) {
    // SekHeute(n) gives the second of the day rounded to the nearest multiple of n. 43202 / 5 =
    // 8640.4 gives 43200, and 43203 / 5 = 8640.6 gives 43205. With n 1 the second is exact, and
    // with n 0 the result is 0. 23:59:58 rounds up to 86400 and is not wrapped to 0.
    ManualClock clock;
    struct Case {
        int h, m, s, n, expected;
    };
    const Case cases[] = {
        {12, 0, 2, 5, 43200}, {12, 0, 3, 5, 43205}, {12, 0, 2, 1, 43202}, {12, 0, 2, 0, 0}, {23, 59, 58, 5, 86400},
    };
    for (const Case& c : cases) {
        clock.SetTimeOfDay(c.h, c.m, c.s);
        EXPECT_EQ(c.expected, SekHeute(c.n)) << c.h << ":" << c.m << ":" << c.s << " n " << c.n;
    }
}

TEST(CalcFormulasSwitching, DelayedPassThroughAcrossMidnight) {
    ManualClock clock;
    Tables db;
    // Formula 21 passes input Zeiger[0] through once Zeiger[1] minutes have passed since it became
    // 1.
    Tags& t = FormulaTag(db, kSelf, 21);
    Tags& in0 = db.Value(10, 1.0);
    // Ten minutes are 600 seconds, so the start at 23:55 (86100) gives the deadline H0 = 86700,
    // past the end of the day.
    db.Value(11, 10.0);  // minutes
    t.Zeiger[0] = 10;
    t.Zeiger[1] = 11;
    t.Ist = 0;
    struct Step {
        const char* what;
        long day_second;  // from the first day's midnight
        double in0;
        double value;
        double h0;
    };
    const Step steps[] = {
        {"start at 23:55", 86100, 1, 0, 86700},
        {"waiting before midnight", 86395, 1, 0, 86700},
        {"first seconds after midnight", 86400, 1, 0, 300},
        {"00:04:55", 86400 + 295, 1, 0, 300},
        {"00:05:00 passes", 86400 + 300, 1, 1, 300},
        {"in 0 drops: idle", 86400 + 305, 0, 0, 300},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The clock is set through the epoch so the time of day follows day_second across
        // midnight.
        ManualClock::Epoch() = calc_test::kDayEpoch + s.day_second;
        in0.Ist = s.in0;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_EQ(s.value, out.value);
        EXPECT_EQ(0u, out.status);
        EXPECT_EQ(s.h0, t.Hdouble[0]);
        // H4 is the rounded second of the day, which equals day_second % 86400 because every row
        // uses a multiple of 5.
        EXPECT_EQ(static_cast<double>(s.day_second % 86400), t.Hdouble[4]);
    }
    // These show that an idle formula clears Hdouble[6] and [7] to 0.
    EXPECT_EQ(0.0, t.Hdouble[6]) << "cleared when idle";
    EXPECT_EQ(0.0, t.Hdouble[7]);
}

TEST(CalcFormulasSwitching, DelayedPassThroughFreshTagAndMissingReferences) {
    ManualClock clock;
    clock.SetTimeOfDay(8, 0, 0);
    Tables db;
    Tags& t = FormulaTag(db, kSelf, 21);
    Tags& in0 = db.Value(10, 1.0);
    db.Value(11, 0.0);
    t.Zeiger[0] = 10;
    t.Zeiger[1] = 11;
    // All-NaN helper values make this a fresh tag that keeps Ist 5 while the input stays 1.
    for (double& h : t.Hdouble) h = kNan;
    t.Ist = 5.0;
    EXPECT_EQ(5.0, Evaluate(db, kSelf).value) << "fresh tag keeps its value";
    EXPECT_EQ(5.0, Evaluate(db, kSelf).value);
    in0.Ist = 0;
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value);
    in0.Ist = 1;
    // The 0→1 change starts the delay; with 0 minutes the next evaluation already passes 1.
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value) << "start";
    EXPECT_EQ(1.0, Evaluate(db, kSelf).value) << "no delay: passes";

    // Without a delay tag the formula reports status 3 and value 0.
    t.Zeiger[1] = 0;
    clock.SetTimeOfDay(8, 0, 7);
    const calc_test::Outcome out = Evaluate(db, kSelf);
    EXPECT_EQ(0.0, out.value);
    EXPECT_EQ(3u, out.status);
    // 08:00:07 is 28807 seconds, rounded to the nearest multiple of 5: 28805.
    EXPECT_EQ(28805.0, t.Hdouble[4]) << "H4 is set in every case";
}

// ---- Actuators (31, 33) ------------------------------------------------------------------------

TEST(CalcFormulasSwitching, TwoCoilActuatorHoldsTheCoilTwoCycles) {
    Tables db;
    Tags& t = FormulaTag(db, kSelf, 31, 6);
    // Hdouble[0..4] are raw numbers; the command in t.Ist drives J on 1 and K on 0, and the value
    // -1 means both coils are released.
    for (int k = 0; k < 5; ++k) t.Hdouble[k] = k + 1;  // K=1 J=2 V=3 W=4 X=5
    // NaN in Hdouble[5] and [7] marks the tag as fresh, so its first evaluation releases before
    // anything runs.
    t.Hdouble[5] = kNan;
    t.Hdouble[7] = kNan;
    Rohwerte& k = db.Raw(1, 0, ST_EXPIRED);
    Rohwerte& j = db.Raw(2, 0, ST_EXPIRED);
    db.Raw(3, 0);  // feedback of K stays 0
    // W's status ST_ALARM_H is carried into the outcome in every row.
    Rohwerte& w = db.Raw(4, 0, ST_ALARM_H);
    db.Raw(5, 1.0);  // ready
    // J's WriteTime is kept by the formula, so a later change of it is taken as a write from
    // outside.
    j.WriteTime = 1000;
    t.Ist = 1.0;

    struct Step {
        const char* what;
        double command;  // written from outside before the cycle (NaN: none)
        double w_feedback;
        double value, k, j;
        uint32_t status;
    };
    // A command holds its coil for two cycles: set in the row that executes, kept in the next,
    // released in the third. ST_FEEDBACK marks W disagreeing with the coil state, as when W is 1
    // after the release. Both coil statuses become 0 whenever they are written.
    const Step steps[] = {
        {"fresh tag releases first", kNan, 0, -1, 0, 0, ST_ALARM_H},
        {"command 1 executes", 1, 0, 1, 0, 1, ST_ALARM_H | ST_FEEDBACK},
        {"held, feedback matches", kNan, 1, 1, 0, 1, ST_ALARM_H},
        {"released", kNan, 1, -1, 0, 0, ST_ALARM_H | ST_FEEDBACK},
        {"ready, no command", kNan, 0, -1, 0, 0, ST_ALARM_H},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (!std::isnan(s.command)) t.Ist = s.command;
        w.Ist = s.w_feedback;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_EQ(s.value, out.value);
        EXPECT_EQ(s.k, k.Ist);
        EXPECT_EQ(s.j, j.Ist);
        EXPECT_EQ(s.status, out.status);
        EXPECT_EQ(0u, k.Status);
        EXPECT_EQ(0u, j.Status);
    }

    // Command 0 drives K; a write of R(J) by a link releases one cycle early.
    t.Ist = 0;
    Evaluate(db, kSelf);
    EXPECT_EQ(1.0, k.Ist);
    EXPECT_EQ(0.0, j.Ist);
    // A changed WriteTime of J stands for another writer and releases the held K a cycle early.
    j.WriteTime = 2000;
    EXPECT_EQ(-1.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(0.0, k.Ist);

    // Not ready.
    db.roh[5].Ist = 0;
    EXPECT_NE(0u, Evaluate(db, kSelf).status & ST_NOTREADY);
}

TEST(CalcFormulasSwitching, TwoCoilActuatorWithAnInvalidNumberExecutesNothing) {
    Tables db;
    Tags& t = FormulaTag(db, kSelf, 31, 6);
    for (int k = 0; k < 5; ++k) t.Hdouble[k] = k + 1;
    // An invalid W and no ready input block execution: the command stays as the value, the status
    // is 0 and J is not written.
    t.Hdouble[3] = QX_N_ROH;  // W not valid
    t.Hdouble[4] = kNan;      // no ready input
    // Hdouble[5] and [7] at 0 rather than NaN: not a fresh tag, so there is no initial release.
    t.Hdouble[5] = 0;
    t.Hdouble[7] = 0;
    db.Raw(1, 0);
    db.Raw(2, 0).WriteTime = 0;
    t.Ist = 1;
    const calc_test::Outcome out = Evaluate(db, kSelf);
    EXPECT_EQ(1.0, out.value);
    EXPECT_EQ(0u, out.status);
    EXPECT_EQ(0.0, db.roh[2].Ist);
}

TEST(CalcFormulasSwitching, OneCoilActuatorReleasedByAForeignWrite) {
    Tables db;
    // Formula 33 uses one coil, raw Hdouble[0], and one feedback, raw Hdouble[2]. Hdouble[4]
    // mirrors the feedback and Hdouble[7] the coil's WriteTime.
    Tags& t = FormulaTag(db, kSelf, 33, 6);
    t.Hdouble[0] = 1;  // coil
    t.Hdouble[2] = 2;  // feedback
    t.Hdouble[3] = kNan;
    t.Hdouble[4] = kNan;
    t.Hdouble[7] = kNan;
    Rohwerte& coil = db.Raw(1, 0);
    coil.WriteTime = 500;
    Rohwerte& feedback = db.Raw(2, 0.5);
    t.Ist = 1;

    EXPECT_EQ(0.0, Evaluate(db, kSelf).value) << "fresh tag is released first";
    EXPECT_EQ(0.5, t.Hdouble[4]);
    t.Ist = 1;
    EXPECT_EQ(1.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(1.0, coil.Ist);
    feedback.Ist = 1;
    const calc_test::Outcome held = Evaluate(db, kSelf);
    EXPECT_EQ(1.0, held.value);
    EXPECT_EQ(0u, held.status);
    EXPECT_EQ(1.0, t.Hdouble[4]);
    // The WriteTime differs from the one stored in Hdouble[7], so the coil is released and 600 is
    // stored.
    coil.WriteTime = 600;  // written by someone else
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(0.0, coil.Ist);
    EXPECT_EQ(600.0, t.Hdouble[7]);

    // Without a valid feedback number nothing is switched on.
    t.Hdouble[2] = 0;
    t.Ist = 1;
    EXPECT_EQ(1.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(0.0, coil.Ist);
}

// ---- Enable chain (36) and one-shot command (504) ------------------------------------------------

struct ShellRecorder {
    // The hook lambdas installed below capture nothing, so they reach the recordings through these
    // function-local statics.
    static std::vector<std::string>& Commands() {
        static std::vector<std::string> commands;
        return commands;
    }
    static std::vector<std::pair<uint32_t, std::string>>& Events() {
        static std::vector<std::pair<uint32_t, std::string>> events;
        return events;
    }
    // Result() is what the command hook returns as the shell's result; tests set it per step.
    static int& Result() {
        static int result = 0;
        return result;
    }
    // Each recorder starts from empty recordings and result 0. It installs hooks that record every
    // shell command and event instead of running them.
    ShellRecorder() {
        Commands().clear();
        Events().clear();
        Result() = 0;
        calc::switching_commands() = calc::SwitchingCommands{[](const char* command) {
                                                                 Commands().emplace_back(command);
                                                                 return Result();
                                                             },
                                                             [](uint32_t number, const char* text) {
                                                                 Events().emplace_back(number, text);
                                                                 return 0;
                                                             }};
    }
    // The default hooks return when the recorder goes out of scope; copying is deleted so only one
    // instance does this.
    ~ShellRecorder() { calc::ResetSwitchingCommands(); }
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;
};

constexpr int kJ = 20, kL = 21, kM = 22, kA = 23, kK = 24;

// Hdouble[0..4] hold the tag numbers of the J, L, M, A and K flags; all flags start as NaN.
Tags& EnableChain(Tables& db) {
    Tags& t = FormulaTag(db, kSelf, 36, 6);
    const int refs[] = {kJ, kL, kM, kA, kK};
    for (int k = 0; k < 5; ++k) {
        t.Hdouble[k] = refs[k];
        db.Value(refs[k], kNan);
    }
    return t;
}

TEST(CalcFormulasSwitching, EnableChainRunsTheRestartOnce) {
    ShellRecorder shell;
    Tables db;
    EnableChain(db);
    const std::string command = "start /home/kwz\\Neustart.exe";
    // Nothing set yet: missing flags are read as 0 in their tags.
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value);
    for (int flag : {kJ, kL, kM, kA, kK}) EXPECT_EQ(0.0, db[flag].Ist) << flag;
    struct Step {
        const char* what;
        double j, l;
        int shell_result;
        double value, m, a, k;
        size_t commands;
    };
    // M latches on the first J and drops only with J, and A follows L. The restart runs only when
    // everything is set and the done flag K is clear. K is set after the run even when the shell
    // reports failure (result 7), so the command is not repeated. K is cleared again when a flag
    // drops.
    const Step steps[] = {
        {"first enable latches", 1, 0, 0, 2, 1, 0, 0, 0},
        {"all set: restart", 1, 5, 0, 8, 1, 1, 1, 1},
        {"done flag holds", 1, 5, 0, 9, 1, 1, 1, 1},
        {"second enable drops", 1, 0, 0, 3, 1, 0, 0, 1},
        {"set again: restart again, which fails", 1, 2, 7, 5, 1, 1, 1, 2},
        {"first enable drops", 0, 2, 0, 4, 0, 1, 0, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (!std::isnan(s.j)) db[kJ].Ist = s.j;
        if (!std::isnan(s.l)) db[kL].Ist = s.l;
        // The shell result for any command sent during this row.
        ShellRecorder::Result() = s.shell_result;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_EQ(s.value, out.value);
        EXPECT_EQ(0u, out.status);
        EXPECT_EQ(s.m, db[kM].Ist);
        EXPECT_EQ(s.a, db[kA].Ist);
        EXPECT_EQ(s.k, db[kK].Ist);
        EXPECT_EQ(s.commands, ShellRecorder::Commands().size());
    }
    const std::vector<std::string> commands{command, command};
    EXPECT_EQ(commands, ShellRecorder::Commands());
    // Each restart logs its command under one event number, then success under the same number or
    // failure under another.
    const std::vector<std::pair<uint32_t, std::string>> events{
        {0x61000001u, command},
        {0x61000001u, "Neustart erfolgreich"},
        {0x61000001u, command},
        {0xE100000Au, "Neustart fehlgeschlagen!"},
    };
    EXPECT_EQ(events, ShellRecorder::Events());
}

TEST(CalcFormulasSwitching, EnableChainReferenceRules) {
    ShellRecorder shell;
    // A new table per slot, so each -1 is checked alone; K and M staying NaN show nothing was
    // written.
    for (int slot = 0; slot < 4; ++slot) {  // -1 in J, L, M or A: no value, nothing touched
        Tables db;
        Tags& t = EnableChain(db);
        db[kJ].Ist = 1;
        db[kL].Ist = 1;
        t.Hdouble[slot] = -1;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_TRUE(std::isnan(out.value)) << slot;
        EXPECT_TRUE(std::isnan(db[kK].Ist)) << slot;
        EXPECT_TRUE(std::isnan(db[kM].Ist)) << slot;
    }
    {
        // QX_N_TAG + 1 is past the table; J is read as 0 and never written.
        Tables db;  // J out of range: counts as 0, M untouched, the done flag cleared
        Tags& t = EnableChain(db);
        t.Hdouble[0] = QX_N_TAG + 1;
        db[kL].Ist = 1;
        db[kM].Ist = 1;
        db[kK].Ist = 1;
        EXPECT_EQ(0.0 + 1 + 0 + 1 + 1, Evaluate(db, kSelf).value);
        EXPECT_EQ(1.0, db[kM].Ist);
        EXPECT_EQ(0.0, db[kK].Ist);
    }
    {
        // Hdouble[4] at 0 leaves no done flag; the value 4 repeats without a restart.
        Tables db;  // no done flag: nothing could stop a repeat, so no restart
        Tags& t = EnableChain(db);
        t.Hdouble[4] = 0;
        db[kJ].Ist = 1;
        db[kL].Ist = 1;
        EXPECT_EQ(4.0, Evaluate(db, kSelf).value);
        EXPECT_EQ(4.0, Evaluate(db, kSelf).value);
    }
    // None of the cases above sent a command.
    EXPECT_TRUE(ShellRecorder::Commands().empty());
}

TEST(CalcFormulasSwitching, OneShotCommand) {
    ShellRecorder shell;
    Tables db;
    // Formula 504 sends its command once when Hdouble[0] is 1 and resets Hdouble[0] to 0. With 0
    // or 2 it sends nothing.
    Tags& t = FormulaTag(db, kSelf, 504, 6);
    t.Hdouble[0] = 1;
    // The shell result is ignored here, and no event is logged either.
    ShellRecorder::Result() = 1;  // not used
    calc_test::Outcome out = Evaluate(db, kSelf);
    EXPECT_EQ(0.0, out.value);
    EXPECT_EQ(0u, out.status);
    EXPECT_EQ(0.0, t.Hdouble[0]);
    Evaluate(db, kSelf);
    t.Hdouble[0] = 2;
    Evaluate(db, kSelf);
    EXPECT_EQ(std::vector<std::string>{"start dir c:\\velmont\\*.*"}, ShellRecorder::Commands());
    EXPECT_TRUE(ShellRecorder::Events().empty());
}

// ---- Debounce (40) ------------------------------------------------------------------------------

TEST(CalcFormulasSwitching, DebounceTakesOverAStableSample) {
    Tables db;
    // Hdouble[0] is the raw input, Hdouble[1] the sampling period in cycles, Hdouble[2] the
    // samples needed. Hint[1] counts cycles and Hint[2] equal samples, while Hint[3] keeps the
    // last sample. A nonzero marker Hint[0] resets them.
    Tags& t = FormulaTag(db, kSelf, 40, 6);
    t.Hdouble[0] = 3;
    t.Hdouble[1] = 2;  // every second cycle a sample
    t.Hdouble[2] = 3;  // three equal samples
    t.Hint[0] = -1;    // never evaluated
    t.Ist = 0;
    Rohwerte& raw = db.Raw(3, 1);
    struct Step {
        double raw;
        double value;
        int32_t cycles, equal, last;
    };
    // Samples are taken when Hint[1] returns to 0, so the raw 0 in row 5 is never sampled. Row 6
    // brings the third equal 1, which becomes the value, and the count restarts. Row 8 samples 0,
    // unlike the last 1, so 0 becomes the last sample with count 0. Rows 10, 12 and 14 then yield
    // the third equal 0.
    const Step steps[] = {
        {1, 0, 1, 0, 1},  // reset takes the first sample as the last one
        {1, 0, 0, 1, 1},
        {1, 0, 1, 1, 1},
        {1, 0, 0, 2, 1},
        {0, 0, 1, 2, 1},
        {1, 1, 0, 0, 1},  // third equal sample:
                          // taken over
        {0, 1, 1, 0, 1},
        {0, 1, 0, 0, 0},  // a different sample restarts the count
        {1, 1, 1, 0, 0},
        {0, 1, 0, 1, 0},
        {0, 1, 1, 1, 0},
        {0, 1, 0, 2, 0},
        {0, 1, 1, 2, 0},
        {0, 0, 0, 0, 0},
    };
    int n = 0;
    for (const Step& s : steps) {
        raw.Ist = s.raw;
        const calc_test::Outcome out = Evaluate(db, kSelf);
        EXPECT_EQ(s.value, out.value) << "step " << n;
        EXPECT_EQ(0, t.Hint[0]) << "step " << n;
        EXPECT_EQ(s.cycles, t.Hint[1]) << "step " << n;
        EXPECT_EQ(s.equal, t.Hint[2]) << "step " << n;
        EXPECT_EQ(s.last, t.Hint[3]) << "step " << n;
        ++n;
    }

    // A marker set from outside resets the counting.
    t.Hint[0] = 1;
    t.Hint[2] = 2;
    raw.Ist = 1;
    Evaluate(db, kSelf);
    EXPECT_EQ(0, t.Hint[0]);
    EXPECT_EQ(1, t.Hint[1]);
    EXPECT_EQ(0, t.Hint[2]);
    EXPECT_EQ(1, t.Hint[3]);
}

TEST(CalcFormulasSwitching, DebounceWithoutParameters) {
    Tables db;
    Tags& t = FormulaTag(db, kSelf, 40, 6);
    t.Hdouble[0] = 3;
    // With no sampling period the value is NaN and both counters are cleared. The raw 7.9 is still
    // stored as the last sample, cut to 7.
    t.Hdouble[1] = kNan;
    t.Hdouble[2] = 3;
    t.Hint[1] = 4;
    t.Hint[2] = 2;
    db.Raw(3, 7.9);
    EXPECT_TRUE(std::isnan(Evaluate(db, kSelf).value));
    EXPECT_EQ(0, t.Hint[1]);
    EXPECT_EQ(0, t.Hint[2]);
    EXPECT_EQ(7, t.Hint[3]);
    // Without a valid raw number the last sample becomes 0.
    t.Hdouble[0] = QX_N_ROH;  // not a valid number: nothing read
    t.Hdouble[1] = 1;
    EXPECT_TRUE(std::isnan(Evaluate(db, kSelf).value));
    EXPECT_EQ(0, t.Hint[3]);
}

// ---- Pulse output (510) -------------------------------------------------------------------------

TEST(CalcFormulasSwitching, PulseOutputHoldsForTheReloadedCycles) {
    Tables db;
    // Hdouble[0] is the output raw number, Hdouble[1] the cycles left, and Hdouble[2] the reload
    // count.
    Tags& t = FormulaTag(db, kSelf, 510, 6);
    t.Hdouble[0] = QX_N_ROH;  // the last raw value is a valid output here
    // A pulse at 0 cycles left is completed: the next evaluation reloads 3 and writes output 0. It
    // sets the output's Status to 0 and WriteTime and ValidUntil to 0xFFFFFFFF.
    t.Hdouble[1] = 0;         // a completed pulse
    t.Hdouble[2] = 3;
    Rohwerte& out = db.Raw(QX_N_ROH, 0.5, ST_EXPIRED);
    out.WriteTime = 99;
    out.ValidUntil = 1234;
    // This command is used up by the completing evaluation, so the next one sees none.
    t.Ist = 1;
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value) << "completing: reload";
    EXPECT_EQ(3.0, t.Hdouble[1]);
    EXPECT_EQ(0.0, out.Ist);
    EXPECT_EQ(0u, out.Status);
    EXPECT_EQ(0xFFFFFFFFu, out.WriteTime);
    EXPECT_EQ(0xFFFFFFFFu, out.ValidUntil);

    EXPECT_EQ(0.0, Evaluate(db, kSelf).value) << "no command";
    t.Ist = 1;
    // A new command holds output 1 for the three reloaded cycles; the fourth writes 0 and reloads
    // Hdouble[1] to 3.
    for (int cycle = 0; cycle < 3; ++cycle) {
        const calc_test::Outcome o = Evaluate(db, kSelf);
        EXPECT_EQ(1.0, o.value) << cycle;
        EXPECT_EQ(0u, o.status);
        EXPECT_EQ(1.0, out.Ist) << cycle;
    }
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(0.0, out.Ist);
    EXPECT_EQ(3.0, t.Hdouble[1]);

    // Without an output number neither the output nor the value reacts to the command.
    t.Hdouble[0] = kNan;  // no output: nothing happens
    t.Ist = 1;
    out.Ist = 0.5;
    EXPECT_EQ(0.0, Evaluate(db, kSelf).value);
    EXPECT_EQ(0.5, out.Ist);
}

}  // namespace
