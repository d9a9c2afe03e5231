// What the cycle's function families share: the cycle's context, a tag's
// input, and the functions of each family (one file each, cycle_<family>.cpp)
// that the dispatcher in cycle.cpp calls by function number.
#pragma once

#include <cstdint>

#include "formula_engine.hpp"
#include "qx/records.h"

namespace calc::cycle {

struct Input {
    bool valid;
    double value;
    uint32_t status;
};

// One cycle's context: the tables, their bounds and the cycle's clock.
struct Cycle {
    VelmoSystem* sys;
    Tags* tags;
    Rohwerte* roh;
    int n_tag;
    int n_roh;
    int32_t sec_of_day;
    uint32_t epoch;
    int32_t* alarm_count;
    int32_t* alarm_list;
    // Input values handed to the formula engine; filled for Fkt 60 and passed
    // on unchanged to Fkt 6 tags that follow in the same cycle.
    double inputs[kFormulaInputs];

    bool TagRef(int32_t number) const { return number >= 1 && number <= n_tag; }
    bool RohRef(int32_t number) const { return number >= 1 && number <= n_roh; }

    // Input k of a tag: value and status of the tag Zeiger[k] names, or
    // 0 and 0 when the reference is not valid.
    Input In(const Tags& t, int k) const {
        const int32_t ref = t.Zeiger[k];
        if (!TagRef(ref)) return {false, 0.0, 0};
        return {true, tags[ref].Ist, tags[ref].Status};
    }
};

inline bool Flag(const Tags& t, int n) { return t.HLog[n] != 0; }

inline void SetValue(Tags& t, double value, uint32_t status) {
    t.Ist = value;
    t.Status = status;
}

// Helpers of several families (cycle_context.cpp).
double PerCycle(const Cycle& c, Tags& t, double x);
bool Due(const Cycle& c, const Tags& t);
void WriteBack(const Cycle& c, const Tags& t);

// Functions without computation (cycle_plain.cpp).
void Unused(Tags& t);
void ExternalValue(Tags& t);
void TextAsValue(Tags& t);
void Alarm(Cycle& c, int i);
void InputPresent(const Cycle& c, Tags& t);

// Raw-value functions (cycle_raw.cpp).
void RawCopy(const Cycle& c, Tags& t);
void RawScaled(const Cycle& c, Tags& t);
void Counter(const Cycle& c, Tags& t);
void ScaledWithWriteBack(const Cycle& c, Tags& t);
void GatedIntegrator(const Cycle& c, Tags& t);
// Raw values past their validity lose their value.
void ExpireRawValues(const Cycle& c);

// Arithmetic functions (cycle_arithmetic.cpp).
void Copy(const Cycle& c, Tags& t);
void SumOrDifference(const Cycle& c, Tags& t, double sign);
void Product(const Cycle& c, Tags& t);
void Quotient(const Cycle& c, Tags& t);
void Reciprocal(const Cycle& c, Tags& t);
void Unary(const Cycle& c, Tags& t);
void Binary(const Cycle& c, Tags& t);
void Extremum(const Cycle& c, Tags& t, bool maximum);
void Percentage(const Cycle& c, Tags& t);
void Mean3(const Cycle& c, Tags& t);
void Polynomial(const Cycle& c, Tags& t);
void AllInputsPresent(const Cycle& c, Tags& t);

// Limits, switching and signal functions (cycle_limits.cpp).
void UpperLimit(const Cycle& c, Tags& t);
void LowerLimit(const Cycle& c, Tags& t);
void Band(const Cycle& c, Tags& t);
void DelayLine(const Cycle& c, Tags& t);
void Filter(const Cycle& c, Tags& t);
void MovingMean(const Cycle& c, Tags& t);
void ChangeOver(const Cycle& c, Tags& t);
void LimitAlarm(const Cycle& c, Tags& t);
void EnabledIntegrator(const Cycle& c, Tags& t);

// Interval statistics (cycle_statistics.cpp).
void StatMean(const Cycle& c, Tags& t);
void StatExtremum(const Cycle& c, Tags& t, bool maximum);
void StatIntegral(const Cycle& c, Tags& t);
void StatDeviation(const Cycle& c, Tags& t);
void StatCorrelation(const Cycle& c, Tags& t);

// Expressions over the five inputs (cycle_expressions.cpp).
void PrecedenceExpression(const Cycle& c, Tags& t);
void LeftToRightExpression(const Cycle& c, Tags& t);

// Fuzzy logic (cycle_fuzzy.cpp).
void Membership(const Cycle& c, Tags& t);
void Not(const Cycle& c, Tags& t);
void RuleAggregation(const Cycle& c, Tags& t);
void Defuzzification(const Cycle& c, Tags& t);

// Formula calls (cycle_formulas.cpp).
void NumberedFormula(Cycle& c, Tags& t, int i);
void FormulaWithInputs(Cycle& c, Tags& t, int i);

// Interval sums of the cycle's values (cycle_sums.cpp).
void AddIntervalSums(const Cycle& c);

}  // namespace calc::cycle
