// Interval statistics: each function collects every cycle and reports when
// its own period is due (mean, extremes, integral, deviation, correlation).
#include <cmath>

#include "cycle_functions.hpp"
#include "values.hpp"

namespace calc::cycle {

void StatMean(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    const Input a = c.In(t, 0);
    // An invalid input resets the accumulators and reports 0 with a good status, so a new period
    // starts clean once the input returns.
    if (!a.valid) {
        h[0] = h[1] = 0.0;
        t.Mittel = 0.0;
        return SetValue(t, 0.0, 0);
    }
    if (!IsMissing(a.value)) {
        h[0] += 1.0;
        // h[0] counts the samples, h[1] sums them and h[3] holds the running mean; Hint[4] ORs
        // together the statuses of every sample in the period.
        h[1] = IsMissing(h[1]) ? a.value : h[1] + a.value;
        h[3] = h[1] / h[0];
        t.Hint[4] = static_cast<int32_t>(static_cast<uint32_t>(t.Hint[4]) | a.status);
    }
    if (!Due(c, t)) return;
    t.Mittel = h[3];
    SetValue(t, h[3], static_cast<uint32_t>(t.Hint[4]));
    // Only the count and the sum are cleared; h[3] keeps the last mean, which is reported again if
    // a period gets no samples.
    h[0] = h[1] = 0.0;
    t.Hint[4] = 0;
}

void StatExtremum(const Cycle& c, Tags& t, bool maximum) {
    double* h = t.Hdouble;
    const double start = maximum ? -kMax : kMax;
    const Input a = c.In(t, 0);
    if (!a.valid) {
        h[0] = start;
        t.Hint[2] = -1;
        t.Mittel = start;
        return SetValue(t, start, 0);
    }
    double x = a.value;
    // A missing sample repeats the previous one in h[1], so a gap cannot create a new extreme.
    if (IsMissing(x)) x = IsMissing(h[1]) ? start : h[1];  // hold the last value
    h[1] = x;
    if (maximum ? x > h[0] : x < h[0]) {
        h[0] = x;
        // Hint[2] records the second of day of the extreme and Hint[3] its status; -1 marks that
        // no extreme has been found yet.
        t.Hint[2] = c.sec_of_day;
        t.Hint[3] = static_cast<int32_t>(a.status);
    }
    if (!Due(c, t)) return;
    t.Mittel = h[0];
    SetValue(t, h[0], static_cast<uint32_t>(t.Hint[3]));
    h[0] = start;
    t.Hint[2] = -1;
}

void StatIntegral(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    const Input a = c.In(t, 0);
    if (!a.valid) {
        h[0] = h[3] = 0.0;
        t.Mittel = 0.0;
        return SetValue(t, 0.0, 0);
    }
    double x = a.value;
    // A missing sample is replaced by the last one before integrating, so the integral keeps
    // growing at the last value.
    if (IsMissing(x)) x = IsMissing(h[3]) ? 0.0 : h[3];
    h[3] = x;
    h[0] += PerCycle(c, t, x);
    t.Hint[4] = static_cast<int32_t>(a.status);
    if (!Due(c, t)) return;
    SetValue(t, h[0], static_cast<uint32_t>(t.Hint[4]));
    h[0] = h[3] = 0.0;
    t.Hint[4] = 0;
}

void StatDeviation(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    const Input a = c.In(t, 0);
    if (!a.valid) {
        h[0] = h[1] = h[2] = 0.0;
        t.Mittel = 0.0;
        return SetValue(t, 0.0, 0);
    }
    double x = a.value;
    if (IsMissing(x)) x = IsMissing(h[3]) ? -kMax : h[3];
    h[3] = x;
    h[0] += 1.0;
    h[1] += x;
    h[2] += x * x;
    if (!Due(c, t)) return;
    h[1] /= h[0];
    h[2] /= h[0];
    // This is the population variance E[x^2] - E[x]^2: samples 2 and 4 give 10 - 9 = 1 and a
    // deviation of 1. Rounding can make it slightly negative, hence the floor at 0.
    const double variance = h[2] - h[1] * h[1];
    t.Ist = variance > 0.0 ? std::sqrt(variance) : 0.0;
    t.Mittel = t.Ist;
    t.Status = 0;
    h[0] = h[1] = h[2] = 0.0;
}

void StatCorrelation(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    const Input a = c.In(t, 0), b = c.In(t, 1);
    if (!a.valid || !b.valid) {
        for (int k = 0; k <= 5; ++k) h[k] = 0.0;
        t.Mittel = 0.0;
        return SetValue(t, 0.0, 0);
    }
    const double x = a.value, y = b.value;
    h[0] += 1.0;
    h[1] += x;
    h[2] += x * x;
    h[3] += y;
    h[4] += y * y;
    h[5] += x * y;
    if (!Due(c, t)) return;
    for (int k = 1; k <= 5; ++k) h[k] /= h[0];
    const double vx = h[2] - h[1] * h[1], vy = h[4] - h[3] * h[3];
    const double sx = vx > 0.0 ? std::sqrt(vx) : 0.0;
    const double sy = vy > 0.0 ? std::sqrt(vy) : 0.0;
    // This is the Pearson coefficient cov/(sx*sy) from the averaged sums; a constant input gives 0
    // instead of a division by zero.
    t.Ist = (sx == 0.0 || sy == 0.0) ? 0.0 : (h[5] - h[1] * h[3]) / sx / sy;
    t.Mittel = t.Ist;
    t.Status = 0;
    for (int k = 0; k <= 5; ++k) h[k] = 0.0;
}

}  // namespace calc::cycle
