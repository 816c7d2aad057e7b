// ECMA-167 timestamps and UDF permissions, and the clock reading behind
// every "now" the library records.
//
// Times are udf_timespec values (platform/clock.h): seconds and
// nanoseconds since 1970-01-01 00:00:00 UTC.  A timestamp is the 12-byte
// field of ECMA-167 1/7.3, handled as a byte buffer; readers of a buffer
// shorter than 12 bytes see the missing fields as 0, writers drop them.
// Nothing here keeps state or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clock.h"
#include "udf/ondisc/udf_tag.h"

// Timestamp field offsets (ECMA-167 1/7.3); the field is
// UDF_TIMESTAMP_SIZE (12) bytes.
enum : size_t {
  TS_OFF_TYPE_TZ = 0,  // uint16: type in bits 12-15, offset in bits 0-11
  TS_OFF_YEAR = 2,     // int16 (read as uint16)
  TS_OFF_MONTH = 4,
  TS_OFF_DAY = 5,
  TS_OFF_HOUR = 6,
  TS_OFF_MINUTE = 7,
  TS_OFF_SECOND = 8,
  TS_OFF_CENTISEC = 9,
  TS_OFF_HUNDREDS_USEC = 10,
  TS_OFF_USEC = 11,
};
// Type-and-timezone word: type 1 (local time) with the offset in minutes;
// an offset of -2047 means none is given.
enum : uint16_t { UDF_TS_TYPE_LOCAL = 0x1000 };
enum : int { UDF_TS_NO_TZ = -2047 };

// Unix permission bits (the nine rwx bits) of a UDF permissions word
// (ECMA-167 4/14.9.5).  Change-attributes and delete bits are ignored.
uint32_t udf_perm_to_mode(uint32_t perm);

// UDF permissions word of a unix mode: the rwx bits, plus each class's
// delete bit copied from its write bit.  Bits above 0777 are dropped.
uint32_t udf_mode_to_perm(uint32_t mode);

// Fills all 12 bytes of `ts` with `t` in UTC (type-and-timezone 0x1000).
// The nanoseconds are rounded to whole microseconds, halves upward; a
// value that rounds to a full second carries into the seconds, and
// nanoseconds outside 0..999999999 are folded into the seconds first.
// When the seconds do not give a calendar date in the years 1 to 9999,
// only the type-and-timezone word is written.
void udf_ts_from_timespec(const udf_timespec& t, std::span<uint8_t> ts);

// The time a timestamp names.  A year before 1970 or a month above 12
// gives 0 seconds and 0 nanoseconds.  Day, hour, minute and second are
// taken without range tests (a day of 0 is the last day of the previous
// month); sub-second fields beyond a second carry into the seconds, so
// the nanoseconds always lie in 0..999999999.  A type-1 timestamp is
// moved to UTC by its offset unless the offset is -2047.
void udf_ts_to_timespec(std::span<const uint8_t> ts, udf_timespec* t);

// Stores the current time, at microsecond resolution, in *now.  Returns
// 0, or EIO when the clock fails (*now is then 0 seconds, 0 nanoseconds).
int udf_clock_now(udf_timespec* now);

// udf_clock_now written into the 12 bytes of `ts`; returns its result.
int udf_ts_now(std::span<uint8_t> ts);

// 1 when `t` is implausible for a new node: before 1970, or later than
// the current time.  0 when it is acceptable.
int udf_timespec_implausible(const udf_timespec& t);

// 1 when `year` is a leap year of the Gregorian calendar, else 0.
int udf_year_is_leap(int year);
