// Timestamps and permissions: see udf_time.h.
#include "udf/ondisc/udf_time.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "udf/ondisc/udf_endian.h"

uint32_t udf_perm_to_mode(uint32_t p) {
  return (p & 0x7) | ((p & 0xE0) >> 2) | ((p & 0x1C00) >> 4);
}

uint32_t udf_mode_to_perm(uint32_t m) {
  return (m & 0x7) | ((m & 0x38) << 2) | ((m & 0x1C0) << 4) |
         ((m & 0x2) << 3) | ((m & 0x10) << 5) | ((m & 0x80) << 7);
}

int udf_year_is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static constexpr int64_t kNsPerSec = 1000000000;
static constexpr int64_t kSecPerDay = 86400;

// Floor division, so that negative remainders fold downwards.
static int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void udf_ts_from_timespec(const udf_timespec& t, std::span<uint8_t> ts) {
  std::span<uint8_t> f = udf_subspan(ts, 0, UDF_TIMESTAMP_SIZE);
  for (uint8_t& b : f) b = 0;
  put_le16(f, TS_OFF_TYPE_TZ, UDF_TS_TYPE_LOCAL);

  int64_t ns = t.tv_nsec;
  int64_t sec = t.tv_sec + floor_div(ns, kNsPerSec);
  ns -= floor_div(ns, kNsPerSec) * kNsPerSec;
  // Whole microseconds, halves upward; 999999500 ns and more make a full
  // second, which belongs in the seconds and not in a 100th centisecond.
  int64_t usec = (ns + 500) / 1000;
  if (usec >= 1000000) {
    usec -= 1000000;
    sec += 1;
  }

  // The calendar day comes from the system, once per day met in a row (a
  // tree of files stamps the same few days over and over); the time of
  // day is worked out here.
  // (Seconds within a day of the range's end are far outside the years
  // recorded anyway.)
  if (sec < INT64_MIN + 86400) return;
  const int64_t day = floor_div(sec, 86400);
  thread_local int64_t cached_day = INT64_MIN;
  thread_local struct tm cached_cal;
  if (day != cached_day) {
    time_t host = static_cast<time_t>(day * 86400);
    if (static_cast<int64_t>(host) != day * 86400 ||
        gmtime_r(&host, &cached_cal) == nullptr)
      return;
    cached_day = day;
  }
  struct tm cal = cached_cal;
  const int64_t in_day = sec - day * 86400;
  cal.tm_hour = static_cast<int>(in_day / 3600);
  cal.tm_min = static_cast<int>(in_day / 60 % 60);
  cal.tm_sec = static_cast<int>(in_day % 60);
  // ECMA-167 1/7.3.2 records the years 1 to 9999; others would wrap.
  if (cal.tm_year < 1 - 1900 || cal.tm_year > 9999 - 1900) return;
  put_le16(f, TS_OFF_YEAR, static_cast<uint16_t>(cal.tm_year + 1900));
  put_u8(f, TS_OFF_MONTH, static_cast<uint8_t>(cal.tm_mon + 1));
  put_u8(f, TS_OFF_DAY, static_cast<uint8_t>(cal.tm_mday));
  put_u8(f, TS_OFF_HOUR, static_cast<uint8_t>(cal.tm_hour));
  put_u8(f, TS_OFF_MINUTE, static_cast<uint8_t>(cal.tm_min));
  put_u8(f, TS_OFF_SECOND, static_cast<uint8_t>(cal.tm_sec));
  put_u8(f, TS_OFF_CENTISEC, static_cast<uint8_t>(usec / 10000));
  put_u8(f, TS_OFF_HUNDREDS_USEC, static_cast<uint8_t>((usec / 100) % 100));
  put_u8(f, TS_OFF_USEC, static_cast<uint8_t>(usec % 100));
}

// Leap years in 1..y (y >= 0).
static int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

void udf_ts_to_timespec(std::span<const uint8_t> ts, udf_timespec* t) {
  static constexpr int kMonthDays[2][12] = {
      {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
      {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
  t->tv_sec = 0;
  t->tv_nsec = 0;
  int year = get_le16(ts, TS_OFF_YEAR);
  int month = get_u8(ts, TS_OFF_MONTH);
  if (year <= 1969 || month > 12) return;

  // Each sub-second field is a byte, so they may add up to more than a
  // second; the excess carries into the seconds.
  int64_t ns = get_u8(ts, TS_OFF_CENTISEC) * int64_t{10000000} +
               get_u8(ts, TS_OFF_HUNDREDS_USEC) * int64_t{100000} +
               get_u8(ts, TS_OFF_USEC) * int64_t{1000};
  int64_t sec = (get_u8(ts, TS_OFF_DAY) - int64_t{1}) * kSecPerDay +
                get_u8(ts, TS_OFF_HOUR) * int64_t{3600} +
                get_u8(ts, TS_OFF_MINUTE) * int64_t{60} +
                get_u8(ts, TS_OFF_SECOND);
  const int* days = kMonthDays[udf_year_is_leap(year)];
  for (int m = 1; m < month; m++) sec += days[m - 1] * kSecPerDay;
  // Days of the years 1970 .. year-1.
  int64_t years = year - 1970;
  int64_t leaps = leaps_through(year - 1) - leaps_through(1969);
  sec += (years * 365 + leaps) * kSecPerDay;

  uint16_t type_tz = get_le16(ts, TS_OFF_TYPE_TZ);
  int offset = type_tz & 0xFFF;
  if (offset & 0x800) offset -= 0x1000;
  if ((type_tz & UDF_TS_TYPE_LOCAL) && offset != UDF_TS_NO_TZ)
    sec -= offset * int64_t{60};

  t->tv_sec = sec + ns / kNsPerSec;
  t->tv_nsec = static_cast<int32_t>(ns % kNsPerSec);
}

int udf_clock_now(udf_timespec* now) {
  udf_timespec t;
  if (udf_clock_gettime(&t) != 0) {
    now->tv_sec = 0;
    now->tv_nsec = 0;
    return EIO;
  }
  *now = t;
  return 0;
}

int udf_ts_now(std::span<uint8_t> ts) {
  udf_timespec now;
  int error = udf_clock_now(&now);
  udf_ts_from_timespec(now, ts);
  return error;
}

int udf_timespec_implausible(const udf_timespec& t) {
  // Seconds before the epoch are exactly the calendar years before 1970.
  if (t.tv_sec < 0) return 1;
  udf_timespec now;
  udf_clock_now(&now);
  if (t.tv_sec != now.tv_sec) return t.tv_sec > now.tv_sec;
  return t.tv_nsec > now.tv_nsec;
}
