// Clock and sleep primitives: see clock.h.
#include "platform/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

int udf_clock_gettime(udf_timespec* now) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  now->tv_sec = static_cast<int64_t>(tv.tv_sec);
  now->tv_nsec = static_cast<int32_t>(tv.tv_usec * 1000);
  return 0;
}

// nanosleep is restarted after a signal with the time that remains, so
// the whole interval is always slept.
static void sleep_for(struct timespec ts) {
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void udf_sleep_us(uint64_t usec) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  ts.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
  sleep_for(ts);
}

void udf_sleep_s(unsigned sec) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = 0;
  sleep_for(ts);
}
