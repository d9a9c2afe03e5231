// Raw-value functions: copies and scalings of a raw value, the counter with
// its rate, and the functions that hand their value back to a raw slot; and
// the expiry of raw values at the end of a cycle.
#include <cstring>

#include "cycle_functions.hpp"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

// The raw value of functions 3 and 4 (Hint[0]), or null after marking the
// tag: a bad number is a configuration error, B0 = 0 switches the input off.
const Rohwerte* RawInput(const Cycle& c, Tags& t) {
    // RohRef rejects the number in Hint[kHintRaw] before the raw table is indexed, so an invalid
    // number gives the tag NaN with ST_CONFIG and the callers get null.
    if (!c.RohRef(t.Hint[kHintRaw])) {
        SetValue(t, kNan, ST_CONFIG);
        return nullptr;
    }
    // This is checked only after the reference, so an invalid number reports a configuration error
    // even when the input is switched off. ST_OFF replaces the status without touching Ist, so the
    // last value is kept.
    if (t.HByte[0] == 0) {
        t.Status = ST_OFF;
        return nullptr;
    }
    return &c.roh[t.Hint[kHintRaw]];
}

}  // namespace

void RawCopy(const Cycle& c, Tags& t) {
    // Value and status are copied unchanged; on null, RawInput has already set the tag's status.
    if (const Rohwerte* r = RawInput(c, t)) SetValue(t, r->Ist, r->Status);
}

void RawScaled(const Cycle& c, Tags& t) {
    const Rohwerte* raw = RawInput(c, t);
    if (raw == nullptr) return;
    const Rohwerte& r = *raw;
    const double x = r.Ist;
    // The raw status is taken over first so that a ST_CONFIG from a degenerate range below is
    // added to it instead of replacing it.
    t.Status = r.Status;
    const double* h = t.Hdouble;
    const double in_lo = IsMissing(h[1]) ? 0.0 : h[1];
    // An unset or zero upper input bound falls back to the system-wide roh_skal; the lower bound
    // defaults to 0 and the output range to -kMax..kMax.
    const double in_hi = (IsMissing(h[4]) || h[4] == 0.0) ? c.sys->roh_skal : h[4];
    const double out_lo = IsMissing(h[2]) ? -kMax : h[2];
    const double out_hi = IsMissing(h[3]) ? kMax : h[3];
    if (IsMissing(x)) {
        t.Ist = x;
    } else if (in_hi == in_lo) {
        t.Ist = kNan;
        t.Status |= ST_CONFIG;
    } else {
        // This is a linear map with no clamping: with input 0..1000 and output 0..50, x = 400
        // gives 400/1000*50 = 20, and x = 1200 gives 60.
        t.Ist = (x - in_lo) / (in_hi - in_lo) * (out_hi - out_lo) + out_lo;
    }
}

void Counter(const Cycle& c, Tags& t) {
    int32_t* hi = t.Hint;
    double* h = t.Hdouble;
    // A period shorter than the system cycle time is refused, and the state is reset so that a
    // later valid call starts over.
    if (!c.RohRef(hi[kHintRaw]) || hi[kHintPeriod] < c.sys->takt) {
        hi[kHintCounterState] = 0;
        return SetValue(t, kNan, ST_CONFIG);
    }
    const Rohwerte& r = c.roh[hi[kHintRaw]];
    const double reading = r.Ist;  // read once: a link may write it meanwhile
    t.Status = r.Status;
    if (!Flag(t, HLOG_INPUT_ENABLED)) {
        t.Status = ST_OFF;
        return;
    }
    const bool restart_on_fault = Flag(t, HLOG_RESTART_ON_FAULT);
    // With restart-on-fault set, any nonzero raw status stops counting and drops the state to 0,
    // so the next good reading is taken as a fresh start instead of being differenced against an
    // old one.
    if (t.Status != 0 && restart_on_fault) {
        t.Status |= ST_START;
        hi[kHintCounterState] = 0;
        return;
    }
    if (!Due(c, t)) return;
    // State 0 means no stored reading; without restart-on-fault the difference is computed anyway,
    // against whatever h[4] holds.
    if (hi[kHintCounterState] > 0 || !restart_on_fault) {
        hi[kHintCounterState] = 2;
        h[5] = h[4];
        h[4] = reading;
        // h[5] keeps the previous reading, h[4] the current one and h[6] their difference.
        h[6] = h[4] - h[5];
        if (h[6] < 0) {
            h[6] += h[2];  // the counter wrapped: add its modulus
            t.Status |= ST_IRREGULAR;
        }
        // If adding the modulus h[2] still leaves the difference negative, Ist keeps its last
        // value. Rate = difference * h[1] / period: a step of 5 with h[1] = 1 over 60 s gives 5/60
        // per second, and unit 1 turns that into 5 per minute.
        if (h[6] >= 0) {
            double rate = h[6] * h[1] / hi[kHintPeriod];
            switch (hi[kHintCounterUnit]) {
                case 0: break;
                case 1: rate *= 60.0; break;
                case 2: rate *= 3600.0; break;
                case 3: rate *= 86400.0; break;
                // An unknown unit code is reset to 0, so this call and later ones report per
                // second.
                default: hi[kHintCounterUnit] = 0; break;
            }
            t.Ist = rate;
        }
    }
    // After a restart only the reading is stored and ST_START is flagged; the first rate comes at
    // the next due period.
    if (hi[kHintCounterState] < 1) {
        h[4] = reading;
        hi[kHintCounterState] = 1;
        t.Status |= ST_START;
    }
}

void ScaledWithWriteBack(const Cycle& c, Tags& t) {
    if (!c.TagRef(t.Zeiger[0])) {
        SetValue(t, kNan, ST_CONFIG);
    } else if (!Flag(t, HLOG_INPUT_ENABLED)) {
        t.Status = ST_OFF;
    } else {
        const Input in = c.In(t, 0);
        const double* h = t.Hdouble;
        const double in_lo = IsMissing(h[0]) ? 0.0 : h[0];
        const double in_hi = IsMissing(h[1]) ? 0.0 : h[1];
        const double out_lo = IsMissing(h[2]) ? -kMax : h[2];
        const double out_hi = IsMissing(h[3]) ? kMax : h[3];
        const double x = in.value;
        // A value below in_lo is clamped to out_lo, but nothing limits the top end. Here in_hi
        // defaults to 0, so an unset input range gives NaN.
        if (IsMissing(x)) t.Ist = x;
        else if (x < in_lo) t.Ist = out_lo;
        else if (in_hi == in_lo) t.Ist = kNan;
        else t.Ist = (x - in_lo) / (in_hi - in_lo) * (out_hi - out_lo) + out_lo;
        t.Status = in.status;
    }
    // Write-back runs even when the input is off or unconfigured; without a valid write-back slot,
    // ST_CONFIG is added to whatever status the value got.
    if (c.RohRef(t.Hint[kHintWriteBack])) WriteBack(c, t);
    else t.Status |= ST_CONFIG;
}

void GatedIntegrator(const Cycle& c, Tags& t) {
    if (!c.TagRef(t.Zeiger[0])) {
        SetValue(t, kNan, ST_CONFIG);
    } else if (!Flag(t, HLOG_INPUT_ENABLED)) {
        t.Status = ST_OFF;
    } else {
        const Input x = c.In(t, 0);
        // Without a second reference the bypass value is input 0 itself; without a gate reference
        // the gate is 1, so the tag integrates on every call.
        const Input y = c.TagRef(t.Zeiger[1]) ? c.In(t, 1) : x;
        const double gate = c.TagRef(t.Zeiger[2]) ? c.In(t, 2).value : 1.0;
        // A gate of 1 or more adds PerCycle of input 0 to the running Ist; below 1 the sum is
        // overwritten with the bypass value and flagged ST_BYPASS.
        if (gate >= 1.0) {
            t.Status = x.status;
            t.Ist += PerCycle(c, t, x.value);
        } else {
            SetValue(t, y.value, y.status | ST_BYPASS);
        }
        const double lo = IsMissing(t.Hdouble[2]) ? -kMax : t.Hdouble[2];
        const double hi = IsMissing(t.Hdouble[3]) ? kMax : t.Hdouble[3];
        // The clamp applies to both the integrated and the bypass value; an inverted or equal pair
        // of limits leaves Ist unclamped and marks a configuration error.
        if (lo < hi) {
            if (t.Ist < lo) t.Ist = lo;
            if (t.Ist > hi) t.Ist = hi;
        } else {
            t.Status |= ST_CONFIG;
        }
    }
    // A write-back number that RohRef rejects but that is not above n_roh means no write-back,
    // without an error.
    if (c.RohRef(t.Hint[kHintWriteBack])) WriteBack(c, t);
    else if (t.Hint[kHintWriteBack] > c.n_roh) t.Status |= ST_CONFIG;
}

void ExpireRawValues(const Cycle& c) {
    // The loop covers indices 0..n_roh inclusive. QX_VALID_FOREVER never expires; any other value
    // expires once ValidUntil is before the current epoch, so ValidUntil 100 expires at epoch 101.
    for (int r = 0; r <= c.n_roh; ++r) {
        Rohwerte& raw = c.roh[r];
        if (raw.ValidUntil == QX_VALID_FOREVER || raw.ValidUntil >= c.epoch) continue;
        raw.Ist = kNan;
        raw.Status = ST_EXPIRED;
        // Resetting ValidUntil to forever keeps the slot from being expired again on every later
        // cycle.
        raw.ValidUntil = QX_VALID_FOREVER;
        std::memset(raw.Info, 0, sizeof raw.Info);
    }
}

}  // namespace calc::cycle
