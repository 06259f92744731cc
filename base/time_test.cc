/*
 * Checks duration and time conversions against tables of literal inputs, results and complete
 * error texts, and checks arithmetic and comparisons with single expectations. Formatted values
 * are parsed back, so the two directions check each other as well as the table. Many rows sit on a
 * limit: the ends of the int64 range, the change of unit below a second, leap days, and times
 * before the epoch. Monotonic behaviour is tested last with real clock readings, using relations
 * that hold whatever the clocks show.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace cobble {
namespace {

// The ends of the Duration range, used both as inputs and as the values that saturated results
// must equal.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    const char* name;
    Duration d;
    const char* want;
  };
  // Rows on both sides of one second matter most, as the format changes there: 999999999 ns is
  // still printed in milliseconds, while one nanosecond above a second needs all nine decimals.
  // The smallest value has a magnitude of 2^63, which no positive int64 can hold.
  const Case cases[] = {
      {"zero", Duration(0), "0s"},
      {"nanoseconds", Duration(1), "1ns"},
      {"microseconds with fraction", Duration(1100), "1.1\xC2\xB5s"},
      {"whole microseconds", 2 * kMicrosecond, "2\xC2\xB5s"},
      {"milliseconds", 1500 * kMicrosecond, "1.5ms"},
      {"just under a second", Duration(999999999), "999.999999ms"},
      {"seconds", 1500 * kMillisecond, "1.5s"},
      {"nanosecond above a second", kSecond + kNanosecond, "1.000000001s"},
      {"minutes", 90 * kSecond, "1m30s"},
      {"hours keep zero fields", kHour + 30 * kMinute, "1h30m0s"},
      {"many hours", 100 * kHour, "100h0m0s"},
      {"negative", -5 * kSecond, "-5s"},
      {"negative small", Duration(-1500), "-1.5\xC2\xB5s"},
      {"largest", Duration(kMax), "2562047h47m16.854775807s"},
      {"smallest", Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectation lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // The round trip is exact for the smallest value too, because the parser accepts a total of
    // 2^63 when a minus sign precedes it.
    Result<Duration> back = ParseDuration(c.want);
    // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
    // success. A failure here leaves the test, so later rows do not run.
    ASSERT_TRUE(back.ok()) << back.err().Text();
    EXPECT_EQ(back->count(), c.d.count());
  }
}

TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    Duration want;
  };
  // The long fractions exercise digits past what 63 bits hold: in "0.100000000000000000000h" x
  // stops at 10^18 with scale 10^19, still a tenth of an hour, 6 minutes. 9007199254740993 is 2^53
  // + 1, which a double cannot represent, so that row fails if whole numbers ever pass through
  // floating point. "9223372036854775.807us" reaches the maximum exactly: 9223372036854775000 from
  // the whole part plus 807 from the fraction.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"90s", 90 * kSecond},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"-1.5h", -90 * kMinute},
      {"300ms", 300 * kMillisecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1ns", kNanosecond},
      {"1us", kMicrosecond},
      {"1\xC2\xB5s", kMicrosecond},  // micro sign
      {"1\xCE\xBCs", kMicrosecond},  // Greek mu
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + kNanosecond},
      {"3m3m", 6 * kMinute},
      {"0.000000001s", kNanosecond},
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + Duration(372539827)},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The overflow rows fail at different checks. Twenty nines are refused while digits are read,
  // "3000000h" when the unit is applied, and "9223372036854775807ns1ns" only at the end, where the
  // total of 2^63 has no minus sign. In "1s-2s" the second sign is read as part of the unit, since
  // a sign is accepted only at the front. The micro sign without its "s" shows non-ASCII bytes
  // quoted as hex.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"5\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"5\\xc2\\xb5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      {"9223372036s854775808ns", "time: invalid duration \"9223372036s854775808ns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok());
    // Compares the complete text, so a change of wording or quoting fails as well.
    EXPECT_EQ(got.err().Text(), c.want);
  }
}

TEST(TimeTest, UnixNormalisesAndSaturates) {
  struct Case {
    const char* name;
    Time t;
    int64_t sec;
    int32_t nsec;
    int64_t nano;
  };
  // The most negative nano row is exact, not clamped: -9223372036854775808 ns splits into
  // -9223372036 s and -854775808 ns, and the borrow gives second -9223372037 with 145224192 ns.
  // The zero time and 2^40 seconds do lie outside the nanosecond range, so UnixNano returns the
  // limits for them while UnixSec stays exact.
  const Case cases[] = {
      {"epoch", Time::Unix(0, 0), 0, 0, 0},
      {"carry", Time::Unix(1, 1500000000), 2, 500000000, 2500000000},
      {"borrow", Time::Unix(0, -1), -1, 999999999, -1},
      {"negative milli", Time::UnixMilli(-1), -1, 999000000, -1000000},
      {"milli", Time::UnixMilli(1500), 1, 500000000, 1500000000},
      {"zero time saturates nano", Time(), -62135596800, 0, kMin},
      {"most negative nano", Time::Unix(0, kMin), -9223372037, 145224192, kMin},
      {"far future saturates nano", Time::Unix(int64_t{1} << 40, 0), int64_t{1} << 40, 0, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.UnixSec(), c.sec);
    EXPECT_EQ(c.t.Nanosecond(), c.nsec);
    EXPECT_EQ(c.t.UnixNano(), c.nano);
  }
  // The zero time is the start of year 1, so the Unix epoch must not count as zero.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(TimeTest, FormatsRFC3339InUTC) {
  struct Case {
    const char* name;
    Time t;
    const char* nano;
    const char* milli;
  };
  // 1900 and 1600 cover the century rule: 1900 has no 29 February and 1600 has one. The row one
  // second before the epoch needs the day rounded down, not toward zero. With 999999999 ns the
  // millisecond form stays at .999, since rounding up would have to carry into the seconds.
  const Case cases[] = {
      {"zero time", Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {"epoch", Time::Unix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {"before epoch", Time::Unix(-1, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
      {"fraction trimmed", Time::Unix(1797587529, 500000000), "2026-12-18T09:52:09.5Z",
       "2026-12-18T09:52:09.500Z"},
      {"milli truncates", Time::Unix(1797587529, 999999999), "2026-12-18T09:52:09.999999999Z",
       "2026-12-18T09:52:09.999Z"},
      {"one nanosecond", Time::Unix(0, 1), "1970-01-01T00:00:00.000000001Z",
       "1970-01-01T00:00:00.000Z"},
      {"leap day", Time::Unix(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"non-leap century", Time::Unix(-2203891200, 0), "1900-03-01T00:00:00Z",
       "1900-03-01T00:00:00.000Z"},
      {"leap century", Time::Unix(-11670998400, 0), "1600-02-29T00:00:00Z",
       "1600-02-29T00:00:00.000Z"},
      {"last second", Time::Unix(253402300799, 0), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.String(), c.nano);
    EXPECT_EQ(c.t.RFC3339Milli(), c.milli);
    // Parses the nanosecond form back because the millisecond form loses digits.
    Result<Time> back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.err().Text();
    EXPECT_TRUE(back->Equal(c.t));
  }
}

TEST(TimeTest, ParsesRFC3339) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
  };
  // Most rows name the same instant, second 1797587529, through different offsets. With +23:59 the
  // local date is already the 19th: 09:51:09 less 23 hours 59 minutes is 09:52:09 on the 18th. The
  // last row uses its offset to cross the epoch, giving second -1.
  const Case cases[] = {
      {"2026-12-18T09:52:09Z", 1797587529, 0},
      {"2026-12-18T09:52:09.5Z", 1797587529, 500000000},
      {"2026-12-18T11:52:09+02:00", 1797587529, 0},
      {"2026-12-18T04:22:09.123-05:30", 1797587529, 123000000},
      {"2026-12-19T09:51:09+23:59", 1797587529, 0},
      {"2026-12-18T09:52:09.123456789Z", 1797587529, 123456789},
      {"2026-12-18T09:52:09.123456789999Z", 1797587529, 123456789},  // below 1ns: dropped
      {"2026-12-18T09:52:09.000000001+00:00", 1797587529, 1},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"1970-01-01T00:59:59+01:00", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> got = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(got->UnixSec(), c.sec);
    EXPECT_EQ(got->Nanosecond(), c.nsec);
    // Parsed times must be wall-only, or comparing them with a Now() reading would not use the
    // wall clocks.
    EXPECT_FALSE(got->HasMono());
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, RejectsMalformedRFC3339) {
  struct Case {
    const char* in;
    const char* want;  // the error text
  };
  // Rows with no reason after "RFC 3339" fail on shape or zone, and those with one have the right
  // shape but a field out of range. An offset of +24:00 falls in the first group, because zone
  // errors carry no reason. "2026-12-18T09:52:09" matches the date and time shape but leaves an
  // empty zone. Second 60 is refused, so leap seconds cannot be entered.
  const Case cases[] = {
      {"", "time: cannot parse \"\" as RFC 3339"},
      {"x", "time: cannot parse \"x\" as RFC 3339"},
      {"2026-12-18", "time: cannot parse \"2026-12-18\" as RFC 3339"},
      {"2026-12-18T09:52:09", "time: cannot parse \"2026-12-18T09:52:09\" as RFC 3339"},
      {"2026-12-18t09:52:09Z", "time: cannot parse \"2026-12-18t09:52:09Z\" as RFC 3339"},
      {"2026-12-18T09:52:09z", "time: cannot parse \"2026-12-18T09:52:09z\" as RFC 3339"},
      {"2026-12-18 09:52:09Z", "time: cannot parse \"2026-12-18 09:52:09Z\" as RFC 3339"},
      {"2026-1-18T09:52:09Z", "time: cannot parse \"2026-1-18T09:52:09Z\" as RFC 3339"},
      {"2026-12-18T9:52:09Z", "time: cannot parse \"2026-12-18T9:52:09Z\" as RFC 3339"},
      {"2026-12-18T09:52:09.Z", "time: cannot parse \"2026-12-18T09:52:09.Z\" as RFC 3339"},
      {"2026-12-18T09:52:09,5Z", "time: cannot parse \"2026-12-18T09:52:09,5Z\" as RFC 3339"},
      {"2026-12-18T09:52:09Zjunk", "time: cannot parse \"2026-12-18T09:52:09Zjunk\" as RFC 3339"},
      {"2026-12-18T09:52:09+2:00", "time: cannot parse \"2026-12-18T09:52:09+2:00\" as RFC 3339"},
      {"2026-12-18T09:52:09+0200", "time: cannot parse \"2026-12-18T09:52:09+0200\" as RFC 3339"},
      {"2026-12-18T09:52:09+24:00", "time: cannot parse \"2026-12-18T09:52:09+24:00\" as RFC 3339"},
      {"2026-13-01T00:00:00Z",
       "time: cannot parse \"2026-13-01T00:00:00Z\" as RFC 3339: month out of range"},
      {"2026-00-01T00:00:00Z",
       "time: cannot parse \"2026-00-01T00:00:00Z\" as RFC 3339: month out of range"},
      {"2023-02-29T00:00:00Z",
       "time: cannot parse \"2023-02-29T00:00:00Z\" as RFC 3339: day out of range"},
      {"1900-02-29T00:00:00Z",
       "time: cannot parse \"1900-02-29T00:00:00Z\" as RFC 3339: day out of range"},
      {"2026-04-31T00:00:00Z",
       "time: cannot parse \"2026-04-31T00:00:00Z\" as RFC 3339: day out of range"},
      {"2026-12-18T24:00:00Z",
       "time: cannot parse \"2026-12-18T24:00:00Z\" as RFC 3339: hour out of range"},
      {"2026-12-18T09:60:00Z",
       "time: cannot parse \"2026-12-18T09:60:00Z\" as RFC 3339: minute out of range"},
      {"2026-12-18T09:52:60Z",
       "time: cannot parse \"2026-12-18T09:52:60Z\" as RFC 3339: second out of range"},
      {"2026-12-18T09:52:09\xC3\xA9",
       "time: cannot parse \"2026-12-18T09:52:09\\xc3\\xa9\" as RFC 3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> got = Time::ParseRFC3339(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().Text(), c.want);
  }
}

TEST(TimeTest, ArithmeticOnWallReadings) {
  const Time t = Time::Unix(1797587529, 900000000);
  // Forces a carry: 0.9 s + 0.25 s is 1.15 s, so the second advances and 150000000 ns remain.
  const Time later = t.Add(250 * kMillisecond);
  EXPECT_EQ(later.UnixSec(), 1797587530);
  EXPECT_EQ(later.Nanosecond(), 150000000);
  EXPECT_EQ(later.Sub(t), 250 * kMillisecond);
  EXPECT_EQ(t.Sub(later), -250 * kMillisecond);
  EXPECT_TRUE(t.Add(-kSecond).Add(kSecond) == t);
  // Forces a borrow: -1.95 s splits into -1 s and -950000000 ns, the nanosecond sum is -50000000,
  // and borrowing turns it into 950000000 with the second two lower.
  EXPECT_EQ(t.Add(-1950 * kMillisecond).RFC3339Nano(), "2026-12-18T09:52:07.95Z");
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  // Both orderings are strict, so a time is neither before nor after itself.
  EXPECT_FALSE(t.Before(t));
  EXPECT_FALSE(t.After(t));
  EXPECT_TRUE(t < later);
  EXPECT_FALSE(later < t);

  // Differences beyond the duration range saturate instead of wrapping.
  const Time far = Time::Unix(int64_t{1} << 40, 0);
  // 2^40 seconds plus the span back to year 1 is over 10^21 ns, far beyond the int64 limit of
  // about 9.2 * 10^18.
  EXPECT_EQ(far.Sub(Time()).count(), kMax);
  EXPECT_EQ(Time().Sub(far).count(), kMin);
  // Add clamps the seconds as well, so the largest time does not wrap into the distant past.
  EXPECT_EQ(Time::Unix(kMax, 0).Add(kHour).UnixSec(), kMax);
}

TEST(TimeTest, MonotonicReadingsWhenBothHaveThem) {
  const Time a = Time::Now();
  ASSERT_TRUE(a.HasMono());
  const Time b = Time::Now();
  // Written as "not before" because the two readings may be equal.
  EXPECT_FALSE(b.Before(a));  // the monotonic clock never goes back
  EXPECT_GE(b.Sub(a).count(), 0);

  const Time later = a.Add(kHour);
  EXPECT_TRUE(later.HasMono());
  // Exact despite the real clock, because later is derived from a and both of its readings moved
  // by the same hour.
  EXPECT_EQ(later.Sub(a), kHour);
  EXPECT_EQ(a.Sub(later), -kHour);
  EXPECT_TRUE(later.After(a));

  // Against a wall-only reading the wall clocks are compared.
  const Time wall = a.Wall();
  EXPECT_FALSE(wall.HasMono());
  // Wall() keeps the seconds and nanoseconds, so the mixed comparison finds the two equal.
  EXPECT_TRUE(wall.Equal(a));
  EXPECT_TRUE(a.Equal(Time::Unix(a.UnixSec(), a.Nanosecond())));
  // later still has a monotonic reading, but wall has none, so the difference comes from the
  // seconds and nanoseconds and must again be one hour.
  EXPECT_EQ(later.Sub(wall), kHour);
  EXPECT_TRUE(a.Add(kNanosecond).After(wall));
  EXPECT_EQ(wall.RFC3339Nano(), a.RFC3339Nano());

  // A monotonic reading that would overflow is dropped; the wall reading still moves.
  const Time huge = a.Add(Duration(kMax));
  EXPECT_FALSE(huge.HasMono());
  // The wall difference is exactly kMax, so this shows that Add moved the wall reading by the full
  // amount although the monotonic one was dropped.
  EXPECT_EQ(huge.Sub(wall).count(), kMax);
}

}  // namespace
}  // namespace cobble
