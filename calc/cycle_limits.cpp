// Limits, switching and signal functions: limit and band clamps, delay line,
// filter and moving mean, change-over, limit alarm and the enabled integrator.
#include <cstdint>

#include "cycle_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

// 35, 36, 37 without a valid input: 0 with B0 set, else no value and no status.
void LimitWithoutInput(Tags& t) {
    if (t.HByte[0] != 0) SetValue(t, 0.0, 0);
    else SetValue(t, kNan, ST_NONE);
}

// Ring length of 40 and 43 (B0) limited to 0..9, and the ring position (B1)
// advanced by one, wrapping after 9.
void LimitRingLength(Tags& t) {
    // HByte is unsigned, so 128..255 read as negative through int8_t and become 0; 10..127 become
    // 9.
    if (static_cast<int8_t>(t.HByte[0]) < 0) t.HByte[0] = 0;
    else if (t.HByte[0] > 9) t.HByte[0] = 9;
}

// Positions run 0..9: 8 becomes 9 and 9 wraps to 0.
void AdvanceRing(Tags& t) { t.HByte[1] = t.HByte[1] > 8 ? 0 : static_cast<uint8_t>(t.HByte[1] + 1); }

}  // namespace

void UpperLimit(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return LimitWithoutInput(t);
    const double limit = t.Hdouble[5];
    t.Status = a.status;
    // A NaN limit disables the check. Above the limit the result is the limit when B0 is set, else
    // NaN; the input's status is kept either way. With limit 100 and x=120 this gives 100 or NaN.
    if (IsMissing(limit) || a.value <= limit) t.Ist = a.value;
    else t.Ist = t.HByte[0] != 0 ? limit : kNan;
}

void LowerLimit(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return LimitWithoutInput(t);
    const double limit = t.Hdouble[6];
    t.Status = a.status;
    if (IsMissing(limit) || a.value >= limit) t.Ist = a.value;
    else t.Ist = t.HByte[0] != 0 ? limit : kNan;
}

void Band(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return LimitWithoutInput(t);
    const bool clamp = t.HByte[0] != 0;
    const double lo = t.Hdouble[6], hi = t.Hdouble[5];
    double x = a.value;
    // The lower bound is checked first. With lo 10, hi 5 and x=7 under clamping, x becomes 10,
    // then 5.
    if (!IsMissing(lo) && x < lo) x = clamp ? lo : kNan;
    if (!IsMissing(hi) && hi < x) x = clamp ? hi : kNan;
    SetValue(t, x, a.status);
}

// Hdouble[0..9] form a ring, and the slot is read before the new input is stored. The output is
// therefore the input from B0+1 cycles ago: with B0=2 and position 3 it reads slot 1, then stores
// the new input at 4.
void DelayLine(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, 0.0, 0);
    LimitRingLength(t);
    int d = t.HByte[1] - t.HByte[0];
    if (d < 0) d += 10;
    if (d < 0 || d > 9) d = 0;
    SetValue(t, t.Hdouble[d], a.status);
    AdvanceRing(t);
    t.Hdouble[t.HByte[1]] = a.value;
}

// First-order lag with time constant Hint[0] seconds; h[1] holds the state and h[2] the last step.
// With takt 1, constant 10, h[1]=0 and input 10, the result is 0+10*1/10 = 1. A constant at or
// below takt passes the input through. A NaN input keeps the value and takes only the status.
void Filter(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, 0.0, 0);
    t.Status = a.status;
    if (IsMissing(a.value)) return;
    const int32_t time_constant = t.Hint[0];
    if (c.sys->takt < time_constant) {
        double* h = t.Hdouble;
        h[2] = a.value - (IsMissing(t.Ist) ? 0.0 : t.Ist);
        h[1] = (IsMissing(h[1]) ? 0.0 : h[1]) + h[2] * c.sys->takt / time_constant;
        t.Ist = h[1];
    } else {
        t.Ist = t.Hdouble[1] = a.value;
    }
}

// The newest input is stored first, then the last B0+1 slots are averaged walking backward with
// wrap. Slots never written still add what they hold.
void MovingMean(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, 0.0, 0);
    LimitRingLength(t);
    AdvanceRing(t);
    t.Hdouble[t.HByte[1]] = a.value;
    const int count = t.HByte[0] + 1;
    double sum = 0.0;
    int index = t.HByte[1];
    for (int k = 0; k < count; ++k) {
        sum += t.Hdouble[index];
        index = index == 0 ? 9 : index - 1;
    }
    SetValue(t, sum / count, a.status);
}

void ChangeOver(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    // A missing input falls back to a parameter: h[3] for a, h[4] for b, h[5] for the selector.
    const auto input_or = [&](int k, double parameter) {
        const Input in = c.In(t, k);
        return in.valid ? in : Input{false, parameter, 0};
    };
    const Input a = input_or(0, h[3]), b = input_or(1, h[4]), sel = input_or(2, h[5]);
    // The threshold is h[1]+h[2]. With h[1]=50 and h[0]=10, the selector picks a above 55 while b
    // is active, and returns to b only at or below 45.
    if (sel.value > h[1] + h[2]) {
        h[2] = -h[0] / 2.0;  // hysteresis moves against the switch
        SetValue(t, a.value, a.status);
    } else {
        h[2] = h[0] / 2.0;
        SetValue(t, b.value, b.status);
    }
}

// Limits are h[1] H, h[0] HH, h[3] L, h[4] LL; the level sums +1, +2, -1, -2, so x above both H
// and HH gives 3. The previous Status is the only memory of active alarms.
void LimitAlarm(const Cycle& c, Tags& t) {
    if (!c.TagRef(t.Zeiger[0])) {
        t.Ist = 0.0;
        return;
    }
    const Input a = c.In(t, 0);
    const uint32_t previous = t.Status;
    uint32_t bits = 0;
    if (!Flag(t, HLOG_IN_SERVICE)) bits = ST_OFF;
    else if (!Flag(t, HLOG_KEEP_ON_FAULT) && previous != 0) bits = ST_SUBST;
    const double x = a.value;
    if (IsMissing(x)) return SetValue(t, kNan, ST_IRREGULAR);

    const double* h = t.Hdouble;
    const double hysteresis = h[5];
    double level = 0.0;
    // With H=80 and hysteresis 5, the alarm starts above 80 and holds while x stays above 75.
    if (Flag(t, HLOG_LIMIT_H) && (x > h[1] || ((previous & ST_ALARM_H) && x + hysteresis > h[1]))) {
        bits |= ST_ALARM_H;
        level += 1.0;
    }
    if (Flag(t, HLOG_LIMIT_HH) && (x > h[0] || ((previous & ST_ALARM_HH) && x + hysteresis > h[0]))) {
        bits |= ST_ALARM_HH;
        level += 2.0;
    }
    if (Flag(t, HLOG_LIMIT_L) && (x < h[3] || ((previous & ST_ALARM_L) && x - hysteresis < h[3]))) {
        bits |= ST_ALARM_L;
        level -= 1.0;
    }
    if (Flag(t, HLOG_LIMIT_LL) && (x < h[4] || ((previous & ST_ALARM_LL) && x - hysteresis < h[4]))) {
        bits |= ST_ALARM_LL;
        level -= 2.0;
    }
    // The input's upper 16 status bits are kept and the lower bits replaced by the alarm bits.
    // When the input carries status, these bits are also ORed back into the input tag.
    SetValue(t, level, (a.status & 0xFFFF0000u) | bits);
    if (a.status != 0) c.tags[t.Zeiger[0]].Status |= t.Status;
}

// h[4] accumulates and h[2] remembers last cycle's enable; a missing enable counts as 1. PerCycle
// scales the rate: takt 10 with a per-minute rate of 6 adds 6*10/60 = 1 per cycle. A NaN input
// integrates 0 and is flagged ST_IRREGULAR.
void EnabledIntegrator(const Cycle& c, Tags& t) {
    double* h = t.Hdouble;
    const Input a = c.In(t, 0);
    if (!a.valid) {
        SetValue(t, 0.0, 0);
        h[4] = 0.0;
        return;
    }
    double x = a.value;
    uint32_t status = a.status;
    if (IsMissing(x)) {
        x = 0.0;
        status |= ST_IRREGULAR;
    }
    const Input e = c.In(t, 1);
    const double enable = e.valid ? e.value : 1.0;
    if (enable >= 1.0 && h[2] <= 0.0) {  // rising enable starts a new integral
        SetValue(t, 0.0, 0);
        h[4] = 0.0;
    }
    h[2] = enable;
    // An enable between 0 and 1 keeps integrating but never triggers the reset.
    if (enable > 0.0) h[4] = (IsMissing(h[4]) ? 0.0 : h[4]) + PerCycle(c, t, x);
    else status |= ST_GATE_OFF;
    SetValue(t, h[4], status);
}

}  // namespace calc::cycle
