// Functions without computation: unused numbers, values another program
// writes, text taken as a value, alarm collectors and the input-present flag.
#include <cstring>

#include "cycle_functions.hpp"
#include "values.hpp"

namespace calc::cycle {

void Unused(Tags& t) {
    SetValue(t, kNan, 0);
    t.Summe = kNan;
    t.Anz = 0.0;
}

void ExternalValue(Tags& t) {
    // Ist belongs to another program; only the sums are kept empty.
    t.Summe = kNan;
    t.Anz = 0.0;
    t.Status = 0;
}

void TextAsValue(Tags& t) {
    std::memcpy(&t.Ist, t.Text, sizeof t.Ist);
    ExternalValue(t);
}

void Alarm(Cycle& c, int i) {
    // The list holds n_tag entries; a tag beyond that is not listed.
    if (c.alarm_count == nullptr || c.alarm_list == nullptr) return;
    if (*c.alarm_count < 0 || *c.alarm_count >= c.n_tag) return;
    c.alarm_list[*c.alarm_count] = i;
    ++*c.alarm_count;
}

void InputPresent(const Cycle& c, Tags& t) {
    if (c.TagRef(t.Zeiger[0])) SetValue(t, 0.0, 0);
    else SetValue(t, kNan, ST_NOINPUT);
}

}  // namespace calc::cycle
