// Time, period and archive formulas.
//
// Local now is the core's pass time (zeit_kern, UTC) turned local with the
// process's zone rule; the system clock comes through clock.hpp and the
// archive through archive_source.hpp, so every formula here can be run on a
// clock and an archive of a test's choosing.
#include "formulas_time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "archive_source.hpp"
#include "clock.hpp"
#include "core_io.hpp"
#include "formula_families.hpp"
#include "formulas_text_fields.hpp"
#include "qx.h"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc {
namespace {

// Jul times count days, so a span in seconds becomes a day fraction by dividing by this: 900 s is
// 900 / 86400 ≈ 0.0104 days.
constexpr double kSecondsPerDay = 86400.0;
constexpr double kEpochJul = 25569.0;  // 1970-01-01 as a Jul time
constexpr double k1980Jul = 29221.0;   // 1980-01-01

bool Number(double v) { return !IsMissing(v); }
bool NonZeroNumber(double v) { return Number(v) && v != 0.0; }

// The archive slot length in seconds, 0 when no system is given; the TrimTime calls below round
// onto this grid.
int Inter(const VelmoSystem* sys) { return sys != nullptr ? sys->inter : 0; }

double* Params(FormulaCall& call) { return call.hd != nullptr ? call.hd : call.tag->Hdouble; }

// Local now: the pass time in local time, whole seconds; *dst is 1 in
// daylight time.
double LocalNow(const VelmoSystem* sys, int* dst = nullptr) {
    // The pass time rather than the system clock, so every formula run in the same pass sees the
    // same local now.
    const double utc = sys != nullptr ? sys->zeit_kern : kNan;
    return TrimTime(1, UTCToLocalTime(KWZ_TimeZone, dst, utc));
}

// Starts from an all-zero time_velmo that JulToTime fills from the Jul time.
time_velmo Broken(double jul) {
    time_velmo tv{};
    JulToTime(jul, &tv);
    return tv;
}

int SecondOfDay(const time_velmo& tv) { return tv.hour * 3600 + tv.min * 60 + tv.sec; }

// The cycle's second of the day on the day of the system clock, or of the day
// before when the clock has already passed midnight; UTC days.
double CycleTime(int sec_of_day) {
    const std::time_t now = EpochNow();
    std::tm utc{};
    gmtime_r(&now, &utc);
    const long long seconds = static_cast<long long>(now);
    // Integer division truncates toward zero, so the next line turns it into a floor for times
    // before 1970.
    long long day = seconds / 86400;
    if (seconds % 86400 < 0) --day;
    // When the clock's second of the day is still before the cycle's second, the cycle belongs to
    // yesterday: at 00:00:05 UTC with sec_of_day 86395 the day is moved back by one, giving
    // yesterday 23:59:55.
    if (utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec < sec_of_day) --day;
    return kEpochJul + static_cast<double>(day) + sec_of_day / kSecondsPerDay;
}

// ---- 110, 111, 113: clock values -------------------------------------------

double SecondOfDayValue(FormulaCall& call) {
    const double* h = Params(call);
    *call.status = 0;
    // With H0 a non-zero number the second is taken from the local pass time, e.g. 13:05:10 gives
    // 47110; otherwise the caller's sec_of_day is returned as given.
    if (NonZeroNumber(h[0])) return SecondOfDay(Broken(LocalNow(call.sys)));
    return call.sec_of_day;
}

double SecondOfDayFormula(FormulaCall& call) { return SecondOfDayValue(call); }

double SecondOfDayWithName(FormulaCall& call) {
    const double result = SecondOfDayValue(call);
    const double* h = Params(call);
    // LocalNow reads the same pass time as SecondOfDayValue did, so the name matches the returned
    // second.
    if (NonZeroNumber(h[0]) && Number(h[1])) {
        const time_velmo tv = Broken(LocalNow(call.sys));
        char* name = call.tag->Bez;
        // Cleared first so a shorter text leaves none of the old name behind; H1 = 0 writes the
        // date, any other number the time.
        std::memset(name, 0, sizeof call.tag->Bez);
        if (h[1] == 0.0) std::snprintf(name, sizeof call.tag->Bez, "%2.2d.%2.2d.%4.4d", tv.day, tv.month, tv.year);
        else std::snprintf(name, sizeof call.tag->Bez, "%2.2d:%2.2d:%2.2d", tv.hour, tv.min, tv.sec);
    }
    return result;
}

double EpochSeconds(FormulaCall& call) {
    const double result = static_cast<double>(EpochNow());
    *call.status = 0;
    // Each call logs the returned epoch seconds at info level.
    LogMessage(kLogInfo, 0, "ret =%g", result);
    return result;
}

// ---- 101: raw minutes since 1980 --------------------------------------------

double RawMinutesTime(FormulaCall& call) {
    const double* h = Params(call);
    Tags& tag = *call.tag;
    // The status is only ORed here, so bits passed in by the caller stay; a missing H0 keeps the
    // previous value.
    if (!Number(h[0])) {
        *call.status |= ST_CONFIG;
        return tag.Ist;
    }
    const long n = RefFromDouble(h[0]);
    // Without a valid raw number or raw value the result is 1980-01-01 00:00 and no raw status is
    // merged.
    double t = k1980Jul;
    if (ValidRohRef(call.sys, n) && Number(call.roh[n].Ist)) {
        // The raw value counts minutes in 0..2^32-1; its fraction is dropped.
        const double raw = std::clamp(call.roh[n].Ist, 0.0, 4294967295.0);
        // Minutes to days: a raw 1440 gives k1980Jul + 1, i.e. 1980-01-02 00:00.
        t = static_cast<double>(static_cast<uint32_t>(raw)) / 1440.0 + k1980Jul;
        *call.status |= call.roh[n].Status;
    }
    // The text is written only when H1 is a non-zero number; the buffer has room for SetText's 64
    // bytes plus the terminating zero.
    if (NonZeroNumber(h[1])) {
        const time_velmo tv = Broken(t);
        char text[kTextBytes + 1];
        std::snprintf(text, sizeof text, "%4.4d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d", tv.year, tv.month, tv.day, tv.hour,
                      tv.min, tv.sec);
        SetText(tag, text);
    }
    return t;
}

// ---- 115, 116: looking back into the interval archive -----------------------

// A source the archive formulas may read: archived and computed.
bool ArchivedSource(const Tags& z) {
    return (z.Arch[0] != 0 || z.Arch[2] != 0) && z.Fkt != kFktNotInUse && z.Fkt != kFktExternalNotArchived;
}

// Both archive formulas start without a value and with a clear status.
double* BeginArchiveFormula(FormulaCall& call) {
    *call.status = 0;
    // The tag's own status is cleared too, so nothing from the previous call carries into the bits
    // set below.
    call.tag->Status = 0;
    return Params(call);
}

// 115: increase of the source over the last H0 seconds; the archive slot of
// then is read once and kept in H6 (slot) and H7 (value).
double IncreaseOverSpan(FormulaCall& call) {
    double* h = BeginArchiveFormula(call);
    Tags& tag = *call.tag;
    double result = kNan;
    const int32_t z = tag.Zeiger[0];
    // A zero or missing span, a bad reference or a source that is not archived leaves the value
    // NaN without a status bit.
    if (NonZeroNumber(h[0]) && ValidTagRef(call.sys, z) && ArchivedSource(call.tags[z])) {
        const double x = call.tags[z].Ist;
        if (!Number(x)) {
            *call.status |= ST_CONFIG;
        } else {
            const int inter = Inter(call.sys);
            // The slot H0 seconds before the cycle time, on the archive grid; H6 differs from it
            // only once per new slot, so the archive is read once per slot.
            const double t0 = TrimTime(inter, CycleTime(call.sec_of_day) - h[0] / kSecondsPerDay);
            if (h[6] != t0) {
                const ArchiveColumn column(call.sys, call.tags, z, t0, t0);
                if (column.rows() >= 1) {
                    h[7] = column[0];
                } else {
                    h[7] = kNan;
                    *call.status |= ST_NOARCHIVE;
                }
                h[6] = t0;
            }
            if (h[6] == t0) {
                // A slot without an archived value counts as 0, so the increase is then the
                // current value itself: x = 500 with an archived 420 gives 80, with no archive
                // 500.
                if (!Number(h[7])) h[7] = 0.0;
                result = x - h[7];
            }
        }
    }
    tag.Ist = result;
    return result;
}

// 116: mean of the source over the last H0 seconds (at most a day): the
// archived slots between then and now plus the current value, read once per
// slot.
double MeanOverSpan(FormulaCall& call) {
    double* h = BeginArchiveFormula(call);
    Tags& tag = *call.tag;
    double result = kNan;
    const int32_t z = tag.Zeiger[0];
    // The span must lie in 1..86400 seconds; anything else, including a missing H0, reports
    // ST_CONFIG.
    if (Number(h[0]) && h[0] > 0.0 && h[0] <= kSecondsPerDay) {
        if (!ValidTagRef(call.sys, z)) {
            *call.status |= ST_CONFIG;
        } else if (ArchivedSource(call.tags[z])) {
            const int inter = Inter(call.sys);
            const double cycle = CycleTime(call.sec_of_day);
            const double t0 = TrimTime(inter, cycle - h[0] / kSecondsPerDay);
            if (h[6] != t0) {
                const double interval = inter / kSecondsPerDay;
                // Both ends move one slot inward: the slot at t0 lies outside the span and the
                // newest slot is stood for by the current value added below; with inter 900 and H0
                // 3600 this reads from t0 + 15 min to cycle - 15 min.
                const double from = t0 + interval, to = cycle - interval;
                if (Number(h[1])) {
                    const time_velmo a = Broken(from), b = Broken(to);
                    char text[kTextBytes + 1];
                    std::snprintf(text, sizeof text, "%2.2d:%2.2d:%2.2d  %2.2d:%2.2d:%2.2d", a.hour, a.min, a.sec,
                                  b.hour, b.min, b.sec);
                    SetText(tag, text);
                }
                double sum = 0.0;
                int count = 0;
                const ArchiveColumn column(call.sys, call.tags, z, from, to);
                for (int32_t r = 0; r < column.rows(); ++r) {
                    if (Number(column[r])) {
                        sum += column[r];
                        ++count;
                    }
                }
                if (column.rows() == 0) *call.status |= ST_NOARCHIVE;
                if (Number(call.tags[z].Ist)) {
                    sum += call.tags[z].Ist;
                    ++count;
                }
                h[5] = count;
                h[6] = t0;
                // H5 keeps the count taken in; with nothing counted the mean is NaN.
                h[7] = count >= 1 ? sum / count : kNan;
            }
            if (h[6] == t0) result = h[7];
        }
    } else {
        *call.status |= ST_CONFIG;
    }
    tag.Ist = result;
    return result;
}

// ---- 112: aggregate over a calendar period -----------------------------------

enum AggregateKind { kQuotient = 1, kMean = 2, kMinimum = 3, kMaximum = 4 };

// Start and end (local Jul times) of the period that holds s.
void PeriodBounds(int unit, double length, double s, Tags& tag, double& start, double& end) {
    time_velmo tv = Broken(s);
    switch (unit) {
        // Each fallthrough clears one more field: a year period starts on 1 January, a month
        // period on day 1, a day period at midnight, and the end adds length of that unit.
        case 5: tv.month = 1; [[fallthrough]];
        case 4: tv.day = 1; [[fallthrough]];
        case 3: {
            tv.hour = tv.min = tv.sec = 0;
            start = TimeToJul(tv);
            const char* step = unit == 5 ? "yyyy" : unit == 4 ? "m" : "d";
            end = DateAdd(step, IntOf(length), start);
            return;
        }
        case 1:
        case 2: {
            // Unit 1 counts the length in minutes, unit 2 in hours; Hint[3] keeps the span in
            // seconds.
            const int span = IntOf(length * (unit == 1 ? 60.0 : 3600.0));
            tag.Hint[3] = span;
            const long long since_midnight = tv.hour * 3600LL + tv.min * 60LL;
            // The start is aligned down to a multiple of the span since midnight, seconds dropped
            // first: span 900 and 10:37:20 give 38220 / 900 = 42, so 37800 = 10:30:00 and the end
            // is 10:45:00; a zero span starts at midnight.
            const long long aligned = span != 0 ? since_midnight / span * span : 0;
            tv.hour = static_cast<int32_t>(aligned / 3600);
            tv.min = static_cast<int32_t>(aligned % 3600 / 60);
            tv.sec = 0;
            start = TimeToJul(tv);
            end = DateAdd("s", span, start);
            return;
        }
        default:
            // Any other unit counts the length in seconds from s itself, with no alignment.
            tag.Hint[3] = IntOf(length);
            start = s;
            end = DateAdd("s", tag.Hint[3], start);
            return;
    }
}

double PeriodAggregate(FormulaCall& call) {
    double* h = Params(call);
    Tags& tag = *call.tag;
    const VelmoSystem* sys = call.sys;
    const int inter = Inter(sys);
    int dst = 0;
    const double now = LocalNow(sys, &dst);
    const ArchiveSource& archive = archive_source();
    const double A = archive.time_last_archiv != nullptr ? archive.time_last_archiv() : kNan;
    *call.status = 0;

    // Missing parameters default to kind 0, unit 0 and a length of one slot; a missing H4 becomes
    // -1, which the check below rejects.
    if (!Number(h[0])) h[0] = 0.0;
    if (!Number(h[1])) h[1] = 0.0;
    if (!Number(h[2])) h[2] = inter;
    if (!Number(h[4])) h[4] = -1.0;

    const auto value_of = [&](int32_t ref) { return ValidTagRef(sys, ref) ? call.tags[ref].Ist : kNan; };
    const double divisor = value_of(tag.Zeiger[1]);
    const double text_switch = value_of(tag.Zeiger[2]);

    const int32_t source = tag.Zeiger[0];
    // H4 is the period state: -1 off, 0 start a new period on this call, 1 running.
    if (!ValidTagRef(sys, source) || IntOf(h[4]) == -1) {
        tag.Ist = kNan;
        tag.Status = ST_CONFIG;
        *call.status = ST_CONFIG;
        return kNan;
    }
    const int kind = IntOf(h[0]);

    if (IntOf(h[4]) == 0) {
        h[5] = kNan;
        // The accumulator H5 starts at NaN, or at the opposite extreme for a minimum or maximum;
        // Hint[2] is the count for the mean and the quotient.
        if (kind == kQuotient || kind == kMean) tag.Hint[2] = 0;
        if (kind == kMinimum) h[5] = kMax;
        if (kind == kMaximum) h[5] = -kMax;
        tag.Hint[4] = 0;
        double start = kNan, end = kNan;
        PeriodBounds(IntOf(h[1]), h[2], TrimTime(inter, now), tag, start, end);
        h[6] = TrimTime(inter, start);
        h[7] = TrimTime(inter, end);
        // H3 holds the last slot folded in; starting it at the newest archive slot keeps a value
        // archived before the period from being counted.
        h[3] = TrimTime(inter, A);  // on the slot grid, as the times it is compared with
        h[4] = 1.0;
        tag.Hint[4] = dst;
    }

    // The newest archived value of the source and its time, kept by the
    // core's interval archive step.
    TagsInternal* internal = core_io().tags_internal != nullptr ? core_io().tags_internal() : nullptr;
    const double aux_time = internal != nullptr ? internal[source].Aux[0] : kNan;
    const double aux_value = internal != nullptr ? internal[source].Aux[1] : kNan;
    // Compared on the slot grid: the time is taken in once per archived slot,
    // whatever rounding the writer's time carries.
    const double aux_slot = TrimTime(inter, aux_time);

    // A value is folded in only when the archive step has written a slot other than the last one
    // taken; any other kind simply keeps the newest value.
    if (Number(aux_value) && Number(A) && Number(aux_time) && h[3] != aux_slot) {
        switch (kind) {
            case kMaximum:
                if (!Number(h[5])) h[5] = -kMax;
                if (h[5] < aux_value) h[5] = aux_value;
                break;
            case kMinimum:
                if (!Number(h[5])) h[5] = kMax;
                if (h[5] > aux_value) h[5] = aux_value;
                break;
            case kQuotient:
                if (!Number(h[5])) h[5] = 0.0;
                h[5] += aux_value;
                break;
            case kMean:
                if (tag.Hint[2] < std::numeric_limits<int32_t>::max()) ++tag.Hint[2];
                if (!Number(h[5])) h[5] = 0.0;
                h[5] += aux_value;
                break;
            default: h[5] = aux_value; break;
        }
        h[3] = aux_slot;
    }

    // The period ends when the archived slot reaches the period end H7, which is local and is
    // turned to UTC before comparing; the quotient is divided by the value of the Zeiger[1] tag
    // when it is a non-zero number, the mean by its count.
    if (Number(aux_time) && TrimTime(inter, QXTimeToUTC(h[7])) == aux_slot) {
        double value = h[5];
        if (Number(value)) {
            if (kind == kQuotient && NonZeroNumber(divisor)) value /= divisor;
            if (kind == kMean && tag.Hint[2] >= 1) value /= tag.Hint[2];
        }
        // A minimum or maximum that took nothing in has no value, rather
        // than the largest double.
        if ((kind == kMinimum || kind == kMaximum) && std::fabs(value) == kMax) value = kNan;
        h[5] = value;
        tag.Ist = value;
        // H4 = 0 makes the next call start the following period.
        h[4] = 0.0;
    }

    if (Number(A)) {
        // Once the archive time in local time has passed the period end, the next call starts a
        // new period even if the end slot was never seen, so no period runs on forever.
        if (IntOf(h[4]) == 1 && !Number(h[3])) h[3] = TrimTime(inter, A);
        if (TrimTime(1, UTCToLocalTime(KWZ_TimeZone, nullptr, A)) > h[7]) h[4] = 0.0;
    }

    // During a running period the returned value is that of the last finished period.
    const double result = tag.Ist;
    *call.status |= tag.Status;
    // The Start/Ende text is written only while the Zeiger[2] tag holds a non-zero number.
    if (NonZeroNumber(text_switch)) {
        const time_velmo a = Broken(h[6]), b = Broken(h[7]);
        char text[128];
        std::snprintf(text, sizeof text,
                      "Start %4.4d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d, Ende %4.4d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d", a.year,
                      a.month, a.day, a.hour, a.min, a.sec, b.year, b.month, b.day, b.hour, b.min, b.sec);
        SetText(tag, text);
    }
    return result;
}

// ---- 201: measuring schedule -----------------------------------------------

void SetPhaseText(Tags& tag, const char* phase) {
    char text[kTextBytes + 1];
    // Left-justified and padded with spaces to 64 characters so the whole Text field is
    // overwritten; the terminating zero lands in the 65th byte and is not copied.
    std::snprintf(text, sizeof text, "%-64s", phase);
    std::memcpy(tag.Text, text, kTextBytes);
}

// The time-of-day part of a Jul time.
double Fraction(double jul) { return jul - std::trunc(jul); }

double MeasuringSchedule(FormulaCall& call) {
    double* h = Params(call);
    Tags& tag = *call.tag;
    const VelmoSystem* sys = call.sys;
    const int inter = Inter(sys);
    uint32_t status = 0;
    // Warm-up and switch-off default to two slots and the half measuring width to one slot, all in
    // days.
    double warm = 2.0 * inter / kSecondsPerDay, off = 2.0 * inter / kSecondsPerDay, half = inter / kSecondsPerDay;
    double result = kNan, measured = kNan;

    const auto duration = [&](int32_t ref, double& days) {
        if (!ValidTagRef(sys, ref)) {
            status |= ST_CONFIG;
            return;
        }
        const double seconds = call.tags[ref].Ist;
        // A duration tag overrides its default only with a positive number of seconds; a bad
        // reference sets ST_CONFIG but keeps the default.
        if (Number(seconds) && seconds > 0.0) days = seconds / kSecondsPerDay;
    };
    duration(tag.Zeiger[0], warm);
    duration(tag.Zeiger[1], off);
    // H2 of at least 1 gives the half measuring width in slots; H6 shows the width used.
    if (IntOf(h[2]) >= 1) half = IntOf(h[2]) * static_cast<double>(inter) / kSecondsPerDay;
    h[6] = half;

    // The measuring times; those that are no number go last and take no part.
    double times[24];
    int count = 0;
    const long first = IntOf(h[0]);
    if (first >= 1) {
        for (long k = 0; k < 24; ++k) {
            const long t = first + k;
            const double seconds = ValidTagRef(sys, t) ? call.tags[t].Ist : kNan;
            // Up to 24 consecutive tags from H0 hold seconds of the day; only numbers are kept,
            // turned into days and sorted ascending.
            if (Number(seconds)) times[count++] = seconds / kSecondsPerDay;
        }
        std::qsort(times, static_cast<size_t>(count), sizeof times[0], CompareZeiten);
    }

    const long out = RefFromDouble(h[1]);
    if (!ValidRohRefInclusive(sys, out)) {
        status |= ST_CONFIG;
    } else {
        Rohwerte& device = call.roh[out];
        const double now = LocalNow(sys);
        // With a valid output the result is the local now; otherwise it stays NaN with ST_CONFIG.
        result = now;
        for (int k = 0; k < count; ++k) {
            const double t = times[k];
            // Each time t gives warm-up from t - (warm + half) to t - half, measuring from t -
            // half to t + half and switching off from there to t + off + half, all placed on
            // today's date.
            double ws = TimeValue(now, t - (warm + half));
            double oe = TimeValue(now, t + (off + half));
            double ms = TimeValue(now, t - half);
            double me = TimeValue(now, t + half);
            // A warm-up that starts before midnight lands on the previous day; once now has passed
            // the window's end, the whole window moves to tomorrow. With t = 00:10, warm + half =
            // 33 min and now 15:00, warm-up then starts at 23:37 this evening.
            if (std::trunc(ws) != std::trunc(oe) && Fraction(now) > Fraction(oe)) {
                ws += 1.0;
                oe += 1.0;
                ms += 1.0;
                me += 1.0;
            }
            // The output and text are set only when the device is not already 1, so the warm-up
            // text is written on the change.
            if (ws <= now && now < ms && (!Number(device.Ist) || device.Ist != 1.0)) {
                device.Ist = 1.0;
                SetPhaseText(tag, "Aufwaermen");
            }
            if (me < now && now <= oe) {
                device.Ist = 0.0;
                SetPhaseText(tag, "Ausschalten");
            }
            if (ms <= now && now <= me) {
                if (ValidTagRef(sys, tag.Zeiger[2])) measured = call.tags[tag.Zeiger[2]].Ist;
                SetPhaseText(tag, "Messen");
            }
        }
        // The target gets NaN outside every measuring window; with overlapping windows the later
        // time in sorted order wins.
        if (ValidTagRef(sys, tag.Zeiger[3])) call.tags[tag.Zeiger[3]].Ist = measured;
    }
    tag.Ist = result;
    tag.Status = status;
    *call.status = status;
    return result;
}

constexpr FormulaEntry kTimeFormulas[] = {
    {101, RawMinutesTime},      {110, SecondOfDayFormula}, {111, EpochSeconds}, {112, PeriodAggregate},
    {113, SecondOfDayWithName}, {115, IncreaseOverSpan},   {116, MeanOverSpan}, {201, MeasuringSchedule},
};

}  // namespace

std::span<const FormulaEntry> TimeFormulas() { return kTimeFormulas; }

}  // namespace calc

// The date of a with the time of day of b: a = 45000.7 and b = 0.25 give 45000.25; a negative b
// moves back into the day before.
double TimeValue(double a, double b) { return std::trunc(a) + std::fmod(b, 1.0); }

// Ascending order for qsort; memcpy reads the doubles without assuming the pointers are aligned
// for double.
int CompareZeiten(const void* first, const void* second) {
    double a = 0.0, b = 0.0;
    std::memcpy(&a, first, sizeof a);
    std::memcpy(&b, second, sizeof b);
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}
