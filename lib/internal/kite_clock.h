/*
 * The one clock of all device code (library and manager).
 *
 * Every sleep and every clock read on the device side goes through these
 * functions.  Programs link the real clock (kite_clock_real.c); the test
 * emulator exports the same functions on a virtual timeline that it shares
 * with its emulated devices, so long device waits cost no real time.
 */
#ifndef KITE_CLOCK_H
#define KITE_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds from an arbitrary origin. */
int64_t kite_clock_now_ms(void);

/* Wall clock (UTC), as gettimeofday gives it. */
void kite_clock_wall(int64_t *sec, int32_t *usec);

/* Pause the calling thread. */
void kite_clock_sleep_ms(uint32_t ms);

/*
 * Waits that another thread may end early (a condition variable, an event
 * loop) are blocked on by the caller itself:
 *   real = kite_clock_wait_slice_ms(ms);   block up to `real` ms of real time
 *   kite_clock_wait_done(ms, timed_out);   report whether the block ran out
 * On the real clock the slice is `ms` and the report does nothing; on a
 * virtual clock the slice is short and a timed-out wait moves time by `ms`.
 */
uint32_t kite_clock_wait_slice_ms(uint32_t ms);
void kite_clock_wait_done(uint32_t ms, int timed_out);

#ifdef __cplusplus
}
#endif

#endif
