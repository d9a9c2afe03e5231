// Helpers the cycle's function families share: rates per cycle, the own
// period of a function, the hand-back to a raw-value slot, and epoch seconds.
#include <cmath>

#include "cycle_functions.hpp"
#include "kern.hpp"
#include "tag_functions.hpp"

namespace calc {
namespace {

// Days between 1899-12-30 and 1970-01-01.
constexpr double kEpochDays = 25569.0;

}  // namespace

uint32_t EpochSecondOf(double utc_days) {
    const double seconds = std::round((utc_days - kEpochDays) * 86400.0);
    if (!(seconds >= 0.0) || seconds > 4294967295.0) return 0;
    return static_cast<uint32_t>(seconds);
}

namespace cycle {

// Rate input per cycle: x per second, minute, hour or day (code in Hint[1])
// times the cycle period.  An unknown code counts as per second and is reset.
double PerCycle(const Cycle& c, Tags& t, double x) {
    double divisor = 1.0;
    switch (t.Hint[kHintTimeUnit]) {
        case 0: break;
        case 1: divisor = 60.0; break;
        case 2: divisor = 3600.0; break;
        case 3: divisor = 86400.0; break;
        default: t.Hint[kHintTimeUnit] = 0; break;
    }
    return x * c.sys->takt / divisor;
}

// Functions 7 and 50-55 act when their own period (Hint[9]) divides the
// second of the day.  A period of 0 or below is never due.
bool Due(const Cycle& c, const Tags& t) {
    const int32_t period = t.Hint[kHintPeriod];
    return period > 0 && period >= c.sys->takt && c.sec_of_day % period == 0;
}

// Functions 8 and 9 hand their value back to a raw-value slot (for a link's output).
void WriteBack(const Cycle& c, const Tags& t) {
    Rohwerte& r = c.roh[t.Hint[kHintWriteBack]];
    r.Ist = t.Ist;
    r.Status = t.Status;
    r.WriteTime = c.epoch;
    r.ValidUntil = c.epoch + 2u * static_cast<uint32_t>(c.sys->inter);
}

}  // namespace cycle
}  // namespace calc
