// Timestamps, permissions and the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_time.h"

namespace {

// Each class has five bits: execute 1, write 2, read 4, change-attributes 8, delete 16, with
// others at bit 0, group at bit 5 and owner at bit 10. A unix write bit also grants delete, so
// 0002 gives 0x12 and 0020 gives 0x12 << 5 = 0x240. Set-id and sticky bits are dropped: 04755 and
// 0755 give the same word.
TEST(PermTest, Conversions) {
  struct Case {
    uint32_t mode;
    uint32_t perm;
  } to_perm[] = {
      {0755, 0x5CA5}, {0644, 0x5884}, {04755, 0x5CA5}, {07777, 0x5EF7},
      {0, 0},         {0002, 0x12},   {0020, 0x240},   {0200, 0x4800},
  };
  for (const Case& c : to_perm)
    EXPECT_EQ(udf_mode_to_perm(c.mode), c.perm) << std::oct << c.mode;
  // Delete and change-attributes bits alone mean nothing to unix.
  EXPECT_EQ(udf_perm_to_mode(0x6318), 0u);
  EXPECT_EQ(udf_perm_to_mode(0x5CA5), 0755u);
  // Bits above the fifteen permission bits must not leak into the mode.
  EXPECT_EQ(udf_perm_to_mode(0xFFFFFFFF), 0777u);
  // Delete is added on the way out and ignored on the way back, so each of the 512 plain modes
  // survives the round trip.
  for (uint32_t m = 0; m <= 0777; m++)
    EXPECT_EQ(udf_perm_to_mode(udf_mode_to_perm(m)), m) << std::oct << m;
}

// 1900 and 2100 divide by 100 but not by 400, so they are common years; 2000 and 2400 divide by
// 400 and are leap.
TEST(LeapYearTest, Gregorian) {
  struct Case {
    int year, leap;
  } cases[] = {{1900, 0}, {2000, 1}, {2004, 1}, {2001, 0},
               {2100, 0}, {1972, 1}, {2400, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(udf_year_is_leap(c.year), c.leap) << c.year;
}

// The tables below fill this by position, so reordering members would silently change their
// meaning.
struct Fields {
  uint16_t type_tz;
  uint16_t year;
  uint8_t month, day, hour, minute, second, cs, hus, us;
};

// The two words go in little-endian; the remaining eight values are single bytes, copied as one
// run starting at the month.
std::vector<uint8_t> timestamp(const Fields& f) {
  std::vector<uint8_t> ts(UDF_TIMESTAMP_SIZE, 0);
  std::span<uint8_t> s(ts);
  put_le16(s, TS_OFF_TYPE_TZ, f.type_tz);
  put_le16(s, TS_OFF_YEAR, f.year);
  uint8_t rest[] = {f.month,  f.day, f.hour, f.minute,
                    f.second, f.cs,  f.hus,  f.us};
  std::memcpy(ts.data() + TS_OFF_MONTH, rest, sizeof rest);
  return ts;
}

// Type-and-timezone words for type 1 with an offset in minutes.
constexpr uint16_t local(int minutes) {
  // The mask keeps a negative offset as 12-bit two's complement: -60 becomes 0xFC4, giving 0x1FC4,
  // and the type nibble stays 1.
  return static_cast<uint16_t>(0x1000 | (minutes & 0xFFF));
}

// The offset is subtracted to reach UTC, so +60 minutes lowers the result by 3600 seconds; -2047
// means no offset was given. Month 0 reads as January, while a year before 1970 or month 13 gives
// zero. With all sub-second bytes 255 the sum is 2550000 + 25500 + 255 = 2575755 microseconds,
// hence 2 s and 575755000 ns.
TEST(TimestampTest, ToTimespec) {
  struct Case {
    const char* what;
    Fields f;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"UTC", {0x0000, 2000, 3, 1, 0, 0, 0, 0, 0, 0}, 951868800, 0},
      {"local +60", {local(60), 2000, 3, 1, 0, 0, 0, 0, 0, 0}, 951865200, 0},
      {"local -60", {local(-60), 2000, 3, 1, 0, 0, 0, 0, 0, 0}, 951872400, 0},
      {"local, no offset",
       {local(-2047), 2000, 3, 1, 0, 0, 0, 0, 0, 0},
       951868800,
       0},
      {"type 2 ignores offset",
       {0x2000 | 60, 2000, 3, 1, 0, 0, 0, 0, 0, 0},
       951868800,
       0},
      {"epoch", {0x1000, 1970, 1, 1, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"leap day 2004",
       {0x1000, 2004, 2, 29, 12, 0, 0, 0, 0, 0},
       1078056000,
       0},
      {"2038 and on", {0x1000, 2040, 1, 1, 0, 0, 0, 0, 0, 0}, 2208988800, 0},
      {"sub-second", {0x1000, 1970, 1, 1, 0, 0, 1, 12, 34, 57}, 1, 123457000},
      {"day 0 = last of Feb",
       {0x1000, 2000, 3, 0, 0, 0, 0, 0, 0, 0},
       951868800 - 86400,
       0},
      {"month 0", {0x1000, 2000, 0, 1, 0, 0, 0, 0, 0, 0}, 946684800, 0},
      {"hour 25 unchecked", {0x1000, 1970, 1, 1, 25, 0, 0, 0, 0, 0}, 90000, 0},
      // Sub-second fields worth more than a second carry into the seconds.
      {"100 centiseconds", {0x1000, 1970, 1, 1, 0, 0, 0, 100, 0, 0}, 1, 0},
      {"all 255", {0x1000, 1970, 1, 1, 0, 0, 0, 255, 255, 255}, 2, 575755000},
      {"year 1969", {0x1000, 1969, 12, 31, 23, 59, 59, 0, 0, 0}, 0, 0},
      {"month 13", {0x1000, 2000, 13, 1, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting at -5 shows that both members are written, also when the result is zero.
    udf_timespec t{-5, -5};
    udf_ts_to_timespec(timestamp(c.f), &t);
    EXPECT_EQ(t.tv_sec, c.sec) << c.what;
    EXPECT_EQ(t.tv_nsec, c.nsec) << c.what;
  }
  udf_timespec t{-5, -5};
  udf_ts_to_timespec(std::vector<uint8_t>(3, 0xFF), &t);  // cut short
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_nsec, 0);
}

// Nanoseconds are rounded half up to microseconds: 999999499 stays at 999999, while 999999500
// makes a full second and carries on through minute, day and year. A year past 9999 leaves only
// the type word, with the date zeroed.
TEST(TimestampTest, FromTimespec) {
  struct Case {
    const char* what;
    udf_timespec t;
    Fields f;
  } cases[] = {
      {"rounded to microseconds",
       {1, 123456789},
       {0x1000, 1970, 1, 1, 0, 0, 1, 12, 34, 57}},
      {"just below a second",
       {59, 999999499},
       {0x1000, 1970, 1, 1, 0, 0, 59, 99, 99, 99}},
      // Rounds to a full second: the next second, not 100 centiseconds.
      {"carry into the minute",
       {59, 999999500},
       {0x1000, 1970, 1, 1, 0, 1, 0, 0, 0, 0}},
      {"carry into the year",
       {978307199, 999999999},
       {0x1000, 2001, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"leap day", {951868799, 0}, {0x1000, 2000, 2, 29, 23, 59, 59, 0, 0, 0}},
      {"after 2038",
       {2208988800, 5000},
       {0x1000, 2040, 1, 1, 0, 0, 0, 0, 0, 5}},
      {"nanoseconds below 0",
       {10, -1},
       {0x1000, 1970, 1, 1, 0, 0, 10, 0, 0, 0}},
      {"nanoseconds over a second",
       {10, 1500000000},
       {0x1000, 1970, 1, 1, 0, 0, 11, 50, 0, 0}},
      {"before 1970", {-1, 0}, {0x1000, 1969, 12, 31, 23, 59, 59, 0, 0, 0}},
      {"year 10000 not recorded",
       {253402300800, 0},
       {0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The 0xEE fill exposes any byte the conversion fails to write.
    std::vector<uint8_t> ts(UDF_TIMESTAMP_SIZE, 0xEE);
    udf_ts_from_timespec(c.t, ts);
    EXPECT_EQ(ts, timestamp(c.f)) << c.what;
  }
}

TEST(TimestampTest, RoundTripKeepsMicroseconds) {
  const udf_timespec times[] = {{0, 0},
                                {1, 123456789},
                                {951868800, 999999000},
                                {1700000000, 500},
                                {4102444800, 1000}};
  for (const udf_timespec& t : times) {
    std::vector<uint8_t> ts(UDF_TIMESTAMP_SIZE);
    udf_ts_from_timespec(t, ts);
    udf_timespec back;
    udf_ts_to_timespec(ts, &back);
    EXPECT_EQ(back.tv_sec, t.tv_sec);
    // The expected value has no carry into the seconds, so a new entry needs tv_nsec below
    // 999999500.
    EXPECT_EQ(back.tv_nsec, (t.tv_nsec + 500) / 1000 * 1000);
  }
}

TEST(ClockTest, NowIsTheTimeOfDay) {
  udf_timespec now;
  ASSERT_EQ(udf_clock_now(&now), 0);
  EXPECT_EQ(now.tv_nsec % 1000, 0);
  EXPECT_GE(now.tv_nsec, 0);
  EXPECT_LT(now.tv_nsec, 1000000000);
  // The two clocks are read one after the other, so a second may turn between them.
  EXPECT_LE(std::llabs(now.tv_sec - static_cast<int64_t>(time(nullptr))), 2);

  std::vector<uint8_t> ts(UDF_TIMESTAMP_SIZE);
  ASSERT_EQ(udf_ts_now(ts), 0);
  // Type 1 with offset 0: the current time is recorded as UTC.
  EXPECT_EQ(get_le16(std::span<const uint8_t>(ts), TS_OFF_TYPE_TZ), 0x1000);
  udf_timespec back;
  udf_ts_to_timespec(ts, &back);
  EXPECT_LE(std::llabs(back.tv_sec - now.tv_sec), 2);
}

// A time counts as implausible when it lies in the future or before 1970; the epoch itself passes.
TEST(ClockTest, Plausibility) {
  udf_timespec now;
  ASSERT_EQ(udf_clock_now(&now), 0);
  EXPECT_EQ(udf_timespec_implausible(now), 0);
  EXPECT_EQ(udf_timespec_implausible({now.tv_sec - 1, now.tv_nsec}), 0);
  // This holds only while less than a second has passed since now was read.
  EXPECT_EQ(udf_timespec_implausible({now.tv_sec + 1, now.tv_nsec}), 1);
  EXPECT_EQ(udf_timespec_implausible({now.tv_sec + 2, 0}), 1);
  EXPECT_EQ(udf_timespec_implausible({0, 0}), 0);
  EXPECT_EQ(udf_timespec_implausible({-1, 999999999}), 1);
}

// Measured on the steady clock, which wall clock adjustments don't move. There is no upper bound,
// since a loaded host may wake the thread late.
TEST(ClockTest, SleepsLastAtLeastTheirTime) {
  auto start = std::chrono::steady_clock::now();
  udf_sleep_us(20000);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(20000));
  start = std::chrono::steady_clock::now();
  udf_sleep_s(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
