// The device clock on the emulator's timeline.
#include "internal.h"

#include "kite_clock.h"

using namespace kemu::detail;

namespace {
using ClockLock = std::unique_lock<std::recursive_mutex>;
kemu::WaitCounts waits;  // under the emulator's lock
}

#pragma GCC visibility push(default)
kemu::WaitCounts kemu::waitCounts()
{
    ClockLock lock(state().mutex);
    return waits;
}
#pragma GCC visibility pop

#pragma GCC visibility push(default)
extern "C" {

int64_t kite_clock_now_ms(void)
{
    State &s = state();
    ClockLock lock(s.mutex);
    runDue();
    return now();
}

void kite_clock_wall(int64_t *sec, int32_t *usec)
{
    State &s = state();
    ClockLock lock(s.mutex);
    runDue();
    // Real wall time at load plus the time passed on the timeline since.
    int64_t us = s.loadWallUs + (now() - s.loadNow) * 1000;
    if (sec)
        *sec = us / 1000000;
    if (usec)
        *usec = int32_t(us % 1000000);
}

void kite_clock_sleep_ms(uint32_t ms)
{
    // A device-side sleep is a step of the test timeline.
    kemu::advance(ms);
}

uint32_t kite_clock_wait_slice_ms(uint32_t ms)
{
    State &s = state();
    ClockLock lock(s.mutex);
    ++waits.begun;
    // Not capped at `ms`: a slice longer than the wait lets only a wake-up
    // end it in a test's time.
    return s.virtualTime ? s.sliceMs : ms;
}

void kite_clock_wait_done(uint32_t ms, int timed_out)
{
    State &s = state();
    ClockLock lock(s.mutex);
    ++(timed_out ? waits.timedOut : waits.woken);
    if (s.virtualTime && timed_out)
        advanceTo(s.virtualNow + ms);
    else
        runDue();
}

}  // extern "C"
#pragma GCC visibility pop
