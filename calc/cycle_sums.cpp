// The interval sums the archive steps read: every cycle adds each tag's
// value, except the interval statistics, which keep their own mean.
#include "cycle_functions.hpp"
#include "tag_functions.hpp"
#include "values.hpp"

namespace calc::cycle {

void AddIntervalSums(const Cycle& c) {
    for (int i = 0; i <= c.n_tag; ++i) {
        Tags& t = c.tags[i];
        if (IsMissing(t.Ist) || IsIntervalStatistic(t.Fkt)) continue;
        if (IsMissing(t.Summe)) {
            t.Summe = 0.0;
            t.Anz = 0.0;
        }
        t.Summe += t.Ist;
        t.Anz += 1.0;
    }
}

}  // namespace calc::cycle
