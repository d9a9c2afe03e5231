// The cycle step: every tag is computed by its function number, then the
// substitute values, the interval sums and the raw-value expiry follow.  The
// functions live by family in cycle_<family>.cpp.
#include "cycle_functions.hpp"
#include "kern.hpp"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc::cycle {
namespace {

// Several function numbers share one handler; Unary and Binary read t.Fkt again to pick the
// operation. Alarm and the formula calls get the tag index i as well. A number that reaches the
// default keeps last cycle's Ist and Status going into the substitute-value step.
void Compute(Cycle& c, Tags& t, int i) {
    switch (t.Fkt) {
        case kFktNotInUse:
        case kFktSpare5:
        case kFktSpare46:
        case kFktSpare48:
        case kFktSpare49:
        case kFktSpare56:
        case kFktSpare57:
        case kFktSpare58: Unused(t); break;
        case kFktExternal:
        case kFktExternalNotArchived: ExternalValue(t); break;
        case kFktTextAsValue: TextAsValue(t); break;
        case kFktAlarm:
        case kFktAlarm2: Alarm(c, i); break;
        case kFktInputPresent: InputPresent(c, t); break;
        case kFktRaw: RawCopy(c, t); break;
        case kFktRawScaled: RawScaled(c, t); break;
        case kFktCounter: Counter(c, t); break;
        case kFktScaledWriteBack: ScaledWithWriteBack(c, t); break;
        case kFktGatedIntegrator: GatedIntegrator(c, t); break;
        case kFktCopy: Copy(c, t); break;
        case kFktSum: SumOrDifference(c, t, 1.0); break;
        case kFktDifference: SumOrDifference(c, t, -1.0); break;
        case kFktProduct: Product(c, t); break;
        case kFktQuotient: Quotient(c, t); break;
        case kFktReciprocal: Reciprocal(c, t); break;
        case kFktNegative:
        case kFktAbsolute:
        case kFktSquare:
        case kFktSquareRoot:
        case kFktLog10:
        case kFktLn:
        case kFktExp10:
        case kFktExp:
        case kFktSin:
        case kFktCos:
        case kFktTan:
        case kFktArcSin:
        case kFktArcCos:
        case kFktArcTan: Unary(c, t); break;
        case kFktPower:
        case kFktRoot:
        case kFktRemainder: Binary(c, t); break;
        case kFktMaximum: Extremum(c, t, true); break;
        case kFktMinimum: Extremum(c, t, false); break;
        case kFktPercentage: Percentage(c, t); break;
        case kFktMean3: Mean3(c, t); break;
        case kFktPolynomial: Polynomial(c, t); break;
        case kFktAllInputsPresent: AllInputsPresent(c, t); break;
        case kFktUpperLimit: UpperLimit(c, t); break;
        case kFktLowerLimit: LowerLimit(c, t); break;
        case kFktBand: Band(c, t); break;
        case kFktDelayLine: DelayLine(c, t); break;
        case kFktFilter: Filter(c, t); break;
        case kFktMovingMean: MovingMean(c, t); break;
        case kFktChangeOver: ChangeOver(c, t); break;
        case kFktLimitAlarm: LimitAlarm(c, t); break;
        case kFktEnabledIntegrator: EnabledIntegrator(c, t); break;
        case kFktStatMean: StatMean(c, t); break;
        case kFktStatMinimum: StatExtremum(c, t, false); break;
        case kFktStatMaximum: StatExtremum(c, t, true); break;
        case kFktStatIntegral: StatIntegral(c, t); break;
        case kFktStatDeviation: StatDeviation(c, t); break;
        case kFktStatCorrelation: StatCorrelation(c, t); break;
        case kFktPrecedenceExpression: PrecedenceExpression(c, t); break;
        case kFktLeftToRightExpression: LeftToRightExpression(c, t); break;
        case kFktMembership: Membership(c, t); break;
        case kFktNot: Not(c, t); break;
        case kFktRuleAggregation: RuleAggregation(c, t); break;
        case kFktDefuzzification: Defuzzification(c, t); break;
        case kFktFormula: NumberedFormula(c, t, i); break;
        case kFktFormulaWithInputs: FormulaWithInputs(c, t, i); break;
        default: break;  // a number without a function computes nothing
    }
}

}  // namespace
}  // namespace calc::cycle

// Computes tags[0..n_tag] in index order, in place. A tag reading a lower-numbered tag therefore
// sees this cycle's value, and one reading a higher-numbered tag sees the previous cycle's.
// Returns without counting a cycle when any table is null; alarmCount and alarmList may be null.
void VelmoTakt(int32_t secOfDay, VelmoSystem* sys, Tags* tags, Rohwerte* roh, int32_t* alarmCount, int32_t* alarmList,
               double now) {
    using namespace calc;
    using namespace calc::cycle;
    if (sys == nullptr || tags == nullptr || roh == nullptr) return;
    // The cycle counter wraps instead of overflowing.
    sys->anzahl = static_cast<int32_t>(static_cast<uint32_t>(sys->anzahl) + 1u);
    // Reset each cycle so Alarm fills the list from index 0.
    if (alarmCount != nullptr) *alarmCount = 0;

    // epoch is `now` (days since 1899-12-30) turned into Unix seconds; it is 0 when out of range.
    Cycle c{sys, tags, roh, TagLimit(sys), RohLimit(sys), secOfDay, EpochSecondOf(now), alarmCount, alarmList, {}};
    // Formula inputs start as NaN each cycle. A Fkt 6 tag computed before any Fkt 60 tag in this
    // cycle therefore sees only NaN inputs.
    for (double& in : c.inputs) in = kNan;

    for (int i = 0; i <= c.n_tag; ++i) {
        Tags& t = tags[i];
        Compute(c, t, i);
        // Runs right after each tag is computed, so later tags in the loop read the value after
        // substitution.
        VelmoErsatzwerte(1, &t.Status, &t);
        if (IsMissing(t.Ist)) t.Ist = kNan;  // one NaN pattern for files and peers
    }
    // Sums run after the loop and see every tag's final value for this cycle.
    AddIntervalSums(c);
    // Expiry comes last, so a raw value that expires now was still read by this cycle's raw
    // functions.
    ExpireRawValues(c);
}
