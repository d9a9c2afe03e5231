// Arithmetic functions over a tag's inputs: copy, sums, products and
// quotients, the unary and binary functions, extremes, percentage, mean and
// polynomial.
#include <cmath>

#include "cycle_functions.hpp"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

// Any number not listed falls through to atan, so only the unary numbers may be passed.
// Out-of-domain input yields library results: sqrt(-4) gives NaN and log10(0) gives -infinity.
double UnaryFunction(int fkt, double x) {
    switch (fkt) {
        case kFktNegative: return -x;
        case kFktAbsolute: return std::fabs(x);
        case kFktSquare: return x * x;
        case kFktSquareRoot: return std::sqrt(x);
        case kFktLog10: return std::log10(x);
        case kFktLn: return std::log(x);
        case kFktExp10: return std::pow(10.0, x);
        case kFktExp: return std::exp(x);
        case kFktSin: return std::sin(x);
        case kFktCos: return std::cos(x);
        case kFktTan: return std::tan(x);
        case kFktArcSin: return std::asin(x);
        case kFktArcCos: return std::acos(x);
        default: return std::atan(x);  // kFktArcTan
    }
}

}  // namespace

// Without a valid input, Ist and Status keep last cycle's values.
void Copy(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (a.valid) SetValue(t, a.value, a.status);
}

// 11 and 12: a valid input that is NaN makes the result a configuration error.
void SumOrDifference(const Cycle& c, Tags& t, double sign) {
    // An unset input reads as 0 and adds nothing. With a=5, b=2 and d unset, the difference gives
    // 5-2-0 = 3.
    const Input a = c.In(t, 0), b = c.In(t, 1), d = c.In(t, 2);
    if ((a.valid && IsMissing(a.value)) || (b.valid && IsMissing(b.value)) || (d.valid && IsMissing(d.value)))
        return SetValue(t, kNan, ST_CONFIG);
    SetValue(t, a.value + sign * b.value + sign * d.value, a.status | b.status | d.status);
}

void Product(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0), b = c.In(t, 1);
    // An unset input reads as 0, so the product becomes 0.
    SetValue(t, a.value * b.value, a.status | b.status);
}

void Quotient(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0), b = c.In(t, 1);
    // A zero divisor, including an unset one, passes the dividend through with ST_DIVZERO and
    // drops b's status. For example a=6 with b unset gives 6.
    if (b.value == 0.0) return SetValue(t, a.value, a.status | ST_DIVZERO);
    SetValue(t, IsMissing(b.value) ? kNan : a.value / b.value, a.status | b.status);
}

void Reciprocal(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    // No input gives 0 with status 0. An input of exactly 0 leaves last cycle's value unchanged.
    if (!a.valid) return SetValue(t, 0.0, 0);
    if (a.value != 0.0) SetValue(t, 1.0 / a.value, a.status);
}

void Unary(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, 0.0, 0);
    SetValue(t, UnaryFunction(t.Fkt, a.value), a.status);
}

void Binary(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0), b = c.In(t, 1);
    double v;
    // Root is a fractional power: a=27, b=3 gives 3. A negative a with a non-integer exponent
    // gives NaN. fmod keeps the sign of a.
    if (t.Fkt == kFktPower) v = std::pow(a.value, b.value);
    else if (t.Fkt == kFktRoot) v = std::pow(a.value, 1.0 / b.value);
    else v = std::fmod(a.value, b.value);
    SetValue(t, v, a.status | b.status);
}

// 33 and 34: the larger or smaller input, NaN-free where possible.
void Extremum(const Cycle& c, Tags& t, bool maximum) {
    Input a = c.In(t, 0), b = c.In(t, 1);
    // Unset inputs count as NaN, so the other input wins. When both are missing, a is taken with
    // its status. On a tie, b is taken.
    if (!a.valid) a.value = kNan;
    if (!b.valid) b.value = kNan;
    const Input* taken;
    if (IsMissing(b.value)) taken = &a;
    else if (IsMissing(a.value)) taken = &b;
    else if (maximum) taken = a.value > b.value ? &a : &b;
    else taken = a.value < b.value ? &a : &b;
    SetValue(t, taken->value, taken->status);
}

void Percentage(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0), b = c.In(t, 1), d = c.In(t, 2);
    // Missing range inputs fall back to Hdouble[0] as top and Hdouble[1] as bottom. For a=30, top
    // 50 and bottom 10: (30-10)*100/40 = 50.
    const double top = b.valid ? b.value : t.Hdouble[0];
    const double bottom = d.valid ? d.value : t.Hdouble[1];
    SetValue(t, (a.value - bottom) * 100.0 / (top - bottom), a.status | b.status | d.status);
}

void Mean3(const Cycle& c, Tags& t) {
    double sum = 0.0;
    int count = 0;
    uint32_t status = 0;
    for (int k = 0; k < 3; ++k) {
        const Input in = c.In(t, k);
        // Unset inputs are skipped entirely. Valid NaN inputs add their status but not their
        // value, so 2, NaN, 4 gives 3.
        if (!in.valid) continue;
        status |= in.status;
        if (IsMissing(in.value)) continue;
        sum += in.value;
        ++count;
    }
    // With no usable value the collected status is discarded.
    if (count == 0) return SetValue(t, kNan, 0);
    SetValue(t, sum / count, status);
}

void Polynomial(const Cycle& c, Tags& t) {
    const Input a = c.In(t, 0);
    if (!a.valid) return SetValue(t, 0.0, 0);
    const double* h = t.Hdouble;
    const double x = a.value;
    // Horner form of h[0]+h[1]x+…+h[4]x⁴. With h={1,2,0,0,0} and x=3 the result is 7.
    SetValue(t, (((h[4] * x + h[3]) * x + h[2]) * x + h[1]) * x + h[0], a.status);
}

// The result is input 0 with only its status, turned into NaN when any valid input 1..4 is NaN. A
// missing input 0 gives NaN with ST_NONE.
void AllInputsPresent(const Cycle& c, Tags& t) {
    double v = kNan;
    uint32_t status = ST_NONE;
    const Input a = c.In(t, 0);
    if (a.valid) {
        status = a.status;
        v = a.value;
    }
    if (!IsMissing(v)) {
        for (int k = 1; k < 5; ++k) {
            const Input in = c.In(t, k);
            if (in.valid && IsMissing(in.value)) v = kNan;
        }
    }
    SetValue(t, v, status);
}

}  // namespace calc::cycle
