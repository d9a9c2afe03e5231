// Fuzzy logic: membership, negation, rule aggregation and defuzzification.
#include "cycle_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

void Membership(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    // Without an input, the fixed point Hdouble[4] is evaluated.
    const double x = a.valid ? a.value : t.Hdouble[4];
    t.Status = a.valid ? a.status : 0;
    const double* h = t.Hdouble;
    double m;
    // Shape in HByte[0]: 0 is a singleton at h[1], 1 falls from h[1] to h[2], 2 is a triangle
    // h[0],h[1],h[2], 3 rises from h[0] to h[1], 4 is a trapezoid h[0..3]. Triangle 0,5,10 at
    // x=2.5 gives 0.5.
    switch (t.HByte[0]) {
        case 0: m = x == h[1] ? 1.0 : 0.0; break;
        case 1:
            if (x <= h[1]) m = 1.0;
            else if (x >= h[2]) m = 0.0;
            else m = (h[2] - x) / (h[2] - h[1]);
            break;
        case 2:
            if (x <= h[0] || x >= h[2]) m = 0.0;
            else if (x <= h[1]) m = (x - h[0]) / (h[1] - h[0]);
            else m = (h[2] - x) / (h[2] - h[1]);
            break;
        case 3:
            if (x <= h[0]) m = 0.0;
            else if (x >= h[1]) m = 1.0;
            else m = (x - h[0]) / (h[1] - h[0]);
            break;
        case 4:
            if (x <= h[0] || x >= h[3]) m = 0.0;
            else if (x <= h[1]) m = (x - h[0]) / (h[1] - h[0]);
            else if (x <= h[2]) m = 1.0;
            else m = (h[3] - x) / (h[3] - h[2]);
            break;
        default: return SetValue(t, kNan, 0);
    }
    t.Ist = m;
}

void Not(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, kNan, 0);
    SetValue(t, 1.0 - a.value, a.status);
}

// Each valid input is weighted by h[k] and clamped to 0..1. h[5] picks the operator: negative
// gives the maximum, exactly 2 the weighted mean (the raw sum when the weights are 0), above 1
// otherwise the minimum, else a blend of product AND and probabilistic OR. Mode 0.5 with
// memberships 0.5 and 0.5 gives 0.5*0.25+0.5*0.75 = 0.5.
void RuleAggregation(const Cycle& c, Tags& t) {
    const double* h = t.Hdouble;
    double m[5];
    int n = 0;
    bool faulty = false;
    double weights = 0.0;
    for (int k = 0; k < 5; ++k) {
        const Input in = c.In(t, k);
        if (!in.valid) continue;
        m[n++] = Clamp01(in.value * h[k]);
        weights += h[k];
        if (in.status != 0) faulty = true;
    }
    // Status collapses to 1 when any valid input carries a non-zero status.
    t.Status = faulty ? 1u : 0u;
    const double mode = h[5];
    double r;
    if (mode < 0.0) {
        r = 0.0;
        for (int k = 0; k < n; ++k) r = m[k] > r ? m[k] : r;
    } else if (mode == 2.0) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) sum += m[k];
        r = weights == 0.0 ? sum : Clamp01(sum / weights);
    } else if (mode > 1.0) {
        r = 1.0;
        for (int k = 0; k < n; ++k) r = m[k] < r ? m[k] : r;
    } else {
        double all = 1.0, none = 1.0;
        for (int k = 0; k < n; ++k) {
            all *= m[k];
            none *= 1.0 - m[k];
        }
        r = mode * all + (1.0 - mode) * (1.0 - none);
    }
    t.Ist = r;
}

void Defuzzification(const Cycle& c, Tags& t) {
    const double* h = t.Hdouble;
    bool faulty = false;
    double num = 0.0, den = 0.0;
    // Hint[9] below 1 uses triangle k at h[k],h[k+1],h[k+2], so neighbouring sets share points.
    // Hint[9] equal to 1 gives the weighted mean of singletons h[k], and above 1 the unnormalised
    // weighted sum.
    const bool centroid = t.Hint[9] < 1;
    for (int k = 0; k < 5; ++k) {
        const Input in = c.In(t, k);
        if (!in.valid) continue;
        if (in.status != 0) faulty = true;
        const double m = in.value;
        if (centroid) {
            const double a = h[k], b = h[k + 1], d = h[k + 2];
            // These are the integrals of x·μ (num) and μ (den) over the triangle's rising and
            // falling halves, scaled by the input's membership.
            num += m * ((b * b * b / 3 - a * b * b / 2 + a * a * a / 6) / (b - a) +
                        (d * d * d / 6 - d * b * b / 2 + b * b * b / 3) / (d - b));
            den += m * ((b * b / 2 - a * b + a * a / 2) / (b - a) + (d * d / 2 - d * b + b * b / 2) / (d - b));
        } else {
            num += m * h[k];
            den += m;
        }
    }
    t.Status = faulty ? 1u : 0u;
    if (centroid) t.Ist = num / den;
    else if (t.Hint[9] == 1) t.Ist = den == 0.0 ? 0.0 : num / den;
    else t.Ist = num;
}

}  // namespace calc::cycle
