/* The real clock: what programs link. */
#define _POSIX_C_SOURCE 200809L
#include "kite_clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

int64_t kite_clock_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Seconds are widened before the multiplication so that it cannot overflow a 32-bit time_t; 12
       s and 345678901 ns give 12345. */
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void kite_clock_wall(int64_t *sec, int32_t *usec)
{
    struct timeval tv;
    gettimeofday(&tv, 0);
    if (sec)
        *sec = tv.tv_sec;
    if (usec)
        *usec = (int32_t)tv.tv_usec;
}

void kite_clock_sleep_ms(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    /* nanosleep requires tv_nsec below one second, hence the split: 2500 ms becomes 2 s and
       500000000 ns. */
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    /* An interrupted nanosleep stores the remaining time in ts, so the retry sleeps only the rest. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

uint32_t kite_clock_wait_slice_ms(uint32_t ms)
{
    return ms;
}

void kite_clock_wait_done(uint32_t ms, int timed_out)
{
    (void)ms;
    (void)timed_out;
}
