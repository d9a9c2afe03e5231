// The tag function numbers (Tags::Fkt) the core knows, and the parameter
// slots that more than one function or step reads.
#pragma once

#include <cstdint>

namespace calc {

enum TagFunction : int32_t {
    kFktNotInUse = 0,             // tag not in use: never written, never archived
    kFktExternal = 1,             // value written by another program
    kFktExternalNotArchived = 2,  // the same, never archived
    kFktRaw = 3,
    kFktRawScaled = 4,
    kFktFormula = 6,  // formula number in Hint[7]
    kFktCounter = 7,
    kFktScaledWriteBack = 8,
    kFktGatedIntegrator = 9,
    kFktCopy = 10,
    kFktSum = 11,
    kFktDifference = 12,
    kFktProduct = 13,
    kFktQuotient = 14,
    kFktReciprocal = 15,
    kFktNegative = 16,
    kFktAbsolute = 17,
    kFktSquare = 18,
    kFktSquareRoot = 19,
    kFktPower = 20,
    kFktRoot = 21,
    kFktLog10 = 22,
    kFktLn = 23,
    kFktExp10 = 24,
    kFktExp = 25,
    kFktSin = 26,
    kFktCos = 27,
    kFktTan = 28,
    kFktArcSin = 29,
    kFktArcCos = 30,
    kFktArcTan = 31,
    kFktRemainder = 32,
    kFktMaximum = 33,
    kFktMinimum = 34,
    kFktUpperLimit = 35,
    kFktLowerLimit = 36,
    kFktBand = 37,
    kFktPercentage = 38,
    kFktMean3 = 39,
    kFktDelayLine = 40,
    kFktFilter = 41,
    kFktPolynomial = 42,
    kFktMovingMean = 43,
    kFktChangeOver = 44,
    kFktLimitAlarm = 45,
    kFktEnabledIntegrator = 47,
    kFktStatMean = 50,  // 50 to 55: interval statistics
    kFktStatMinimum = 51,
    kFktStatMaximum = 52,
    kFktStatIntegral = 53,
    kFktStatDeviation = 54,
    kFktStatCorrelation = 55,
    kFktTextAsValue = 59,
    kFktFormulaWithInputs = 60,  // formula number in Hint[9]
    kFktPrecedenceExpression = 61,
    kFktLeftToRightExpression = 62,
    kFktMembership = 71,
    kFktNot = 72,
    kFktRuleAggregation = 73,
    kFktDefuzzification = 75,
    kFktAlarm = 100,  // 100 and 101: alarm collectors
    kFktAlarm2 = 101,
    kFktInputPresent = 150,
    kFktAllInputsPresent = 211,
    // Numbers without a function of their own, computed as a tag not in use.
    kFktSpare5 = 5,
    kFktSpare46 = 46,
    kFktSpare48 = 48,
    kFktSpare49 = 49,
    kFktSpare56 = 56,
    kFktSpare57 = 57,
    kFktSpare58 = 58,
};

// The interval statistics keep their own mean and stay out of the interval sums.
inline bool IsIntervalStatistic(int32_t fkt) { return fkt >= kFktStatMean && fkt <= kFktStatCorrelation; }

// Hint slots that more than one function or step reads.
inline constexpr int kHintRaw = 0;           // raw value of 3, 4 and 7
inline constexpr int kHintTimeUnit = 1;      // rate per second, minute, hour or day (9, 47, 53)
inline constexpr int kHintWriteBack = 4;     // raw value 8 and 9 write back to
inline constexpr int kHintFormula = 7;       // formula number of 6
inline constexpr int kHintCounterState = 7;  // 7: 0 restart, 1 first reading taken, 2 counting
inline constexpr int kHintCounterUnit = 8;   // 7: the rate per second, minute, hour or day
inline constexpr int kHintPeriod = 9;        // own period of 7 and 50-55; formula number of 60
// Hdouble slots of the substitute-value check.
inline constexpr int kHdoubleFaultValue = 8;  // replaces the value of a faulty tag
inline constexpr int kHdoubleOffValue = 9;    // replaces the value of a switched-off tag

}  // namespace calc
