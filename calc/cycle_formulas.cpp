// Formula calls: a tag computed by a formula of the formula engine, with the
// inputs of the previous formula tag (6) or its own (60).
#include "cycle_functions.hpp"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

void Formula(Cycle& c, Tags& t, int i, int32_t number) {
    uint32_t status = 0;
    const double result = VelmoFormel(i, number, c.sec_of_day, c.inputs, t.Hdouble, &status, c.sys, c.tags, c.roh);
    SetValue(t, result, status);
}

}  // namespace

void NumberedFormula(Cycle& c, Tags& t, int i) {
    if (t.Hint[kHintFormula] > 0) Formula(c, t, i, t.Hint[kHintFormula]);
}

void FormulaWithInputs(Cycle& c, Tags& t, int i) {
    if (t.Hint[kHintPeriod] <= 0) return;
    FillFormulaInputs(c.sys, c.tags, t, c.inputs);
    Formula(c, t, i, t.Hint[kHintPeriod]);
}

}  // namespace calc::cycle
