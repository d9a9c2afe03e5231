// Preloaded into the programs of the end-to-end test (LD_PRELOAD): moves
// their wall clock by QX_CLOCK_SHIFT seconds, so a test can start the whole
// system a few seconds before a quarter hour, or fifteen minutes later,
// without waiting for the real clock.  Only the wall clock moves; monotonic
// clocks, sleeps and time-outs stay as they are.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

long long Shift() {
    static const long long shift = [] {
        const char* text = std::getenv("QX_CLOCK_SHIFT");
        return text != nullptr ? std::atoll(text) : 0LL;
    }();
    return shift;
}

ClockGettime RealClockGettime() {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool IsWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) {
    const int result = RealClockGettime()(id, ts);
    if (result == 0 && IsWallClock(id)) ts->tv_sec += static_cast<time_t>(Shift());
    return result;
}

int gettimeofday(timeval* tv, void* /*zone*/) {
    timespec ts{};
    const int result = clock_gettime(CLOCK_REALTIME, &ts);
    if (result == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return result;
}

time_t time(time_t* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) *out = ts.tv_sec;
    return ts.tv_sec;
}

}  // extern "C"
