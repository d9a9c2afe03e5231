// Expressions over the five inputs: with operator precedence, and strictly
// from left to right.
#include <cstdint>

#include "cycle_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

// 0xFF means no operator; it is read as 0, which every pass skips.
uint8_t OperatorOf(const Tags& t, int k) { return t.HLog[k] == 0xFF ? 0 : t.HLog[k]; }

}  // namespace

// Valid inputs are packed into v, so op[j] joins v[j] and v[j+1]. Each pass folds a result into
// v[j+1], zeroes v[j] and records it in Ist. With a single input nothing folds and Ist stays NaN.
// Status is the OR of every valid input's status.
void PrecedenceExpression(const Cycle& c, Tags& t) {
    SetValue(t, kNan, 0);
    double v[10] = {};
    uint8_t op[10] = {};
    int n = 0;
    for (int k = 0; k < 5; ++k) {
        const Input in = c.In(t, k);
        if (!in.valid) continue;
        v[n] = in.value;
        t.Status |= in.status;
        op[n] = OperatorOf(t, k);
        ++n;
    }
    // Products and quotients first; a minus in front of a product moves into it.
    for (int j = 0; j <= n - 2; ++j) {
        if (op[j] != '*' && op[j] != '/') continue;
        v[j + 1] = op[j] == '*' ? v[j] * v[j + 1] : v[j] / v[j + 1];
        if (j > 0 && op[j - 1] == '-') {
            v[j + 1] = -v[j + 1];
            op[j - 1] = '+';
        }
        v[j] = 0.0;
        op[j] = '+';
        t.Ist = v[j + 1];
    }
    for (int j = 0; j <= n - 2; ++j) {
        if (op[j] == '+') {
            v[j + 1] = v[j] + v[j + 1];
        } else if (op[j] == '-') {
            v[j + 1] = v[j] - v[j + 1];
            op[j] = '+';
        } else {
            continue;
        }
        v[j] = 0.0;
        t.Ist = v[j + 1];
    }
    int operators = 0;
    while (operators < 10 && op[operators] != 0) ++operators;
    // 'V' takes the larger and '&' the smaller neighbour, carrying the result into v[j+1] for the
    // next operator.
    for (int j = 0; j <= n - 2; ++j) {
        if (op[j] != 'V' && op[j] != '&') continue;
        const bool maximum = op[j] == 'V';
        const double a = v[j];
        double b = v[j + 1];
        while ((b == 0.0 || j == operators) && j <= 4) {
            b = v[j + 2];
            ++j;
        }
        const double r = maximum ? (a > b ? a : b) : (a < b ? a : b);
        t.Ist = r;
        v[j + 1] = r;
    }
}

// Operators act strictly left to right on Ist; input k uses HLog[k-1]. So 2 - 3 * 4 gives (2-3)*4
// = -4. A missing input 0 leaves NaN throughout, and an unknown operator skips that input and its
// status.
void LeftToRightExpression(const Cycle& c, Tags& t) {
    SetValue(t, kNan, ST_NONE);
    const Input first = c.In(t, 0);
    if (first.valid) SetValue(t, first.value, first.status);
    for (int k = 1; k < 5; ++k) {
        const Input in = c.In(t, k);
        if (!in.valid) continue;
        const uint8_t op = t.HLog[k - 1];
        double& v = t.Ist;
        switch (op) {
            case '+': v = v + in.value; break;
            case '-': v = v - in.value; break;
            case '*': v = v * in.value; break;
            case '/': v = v / in.value; break;
            case 'V': v = v > in.value ? v : in.value; break;
            case '&': v = v < in.value ? v : in.value; break;
            default: continue;
        }
        t.Status |= in.status;
    }
}

}  // namespace calc::cycle
