// Clock and sleep primitives over the host.
//
// The library keeps time as seconds and nanoseconds since 1970-01-01
// UTC.  The seconds are 64-bit, as wide as the host's time_t, so times
// after January 2038 (and timestamps read from the medium, whose years
// reach 65535) do not wrap.  The clock is the host's time of day, which
// has microsecond resolution: the nanoseconds are always a multiple of
// 1000.  These functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>

// A time value: seconds and nanoseconds (0..999999999) since the epoch.
struct udf_timespec {
  int64_t tv_sec;
  int32_t tv_nsec;
};

// Stores the current time of day in *now: the host's seconds and
// microseconds, the microseconds multiplied by 1000.  Returns 0, or -1
// when the host clock fails (*now is then left unchanged).
int udf_clock_gettime(udf_timespec* now);

// Suspends the calling thread for at least `usec` microseconds.
void udf_sleep_us(uint64_t usec);

// Suspends the calling thread for at least `sec` seconds.
void udf_sleep_s(unsigned sec);
