// Durations and points in time.
//
// Duration is signed 64-bit nanoseconds. Time is a wall-clock reading (Unix seconds and
// nanoseconds) that may also carry a monotonic reading: Time::Now() has both, and Sub, Before,
// After and Equal use the monotonic readings when both sides have one, so differences between
// two Now() readings are immune to wall-clock jumps. The zero Time is 0001-01-01T00:00:00Z.
// MonoTime (steady clock) is what deadlines of contexts and connections use.
//
// Thread-safety: values; pure functions.
#ifndef COBBLE_BASE_TIME_H_
#define COBBLE_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cobble {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;  // MonoTime{} means "no deadline"

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Go's Duration.String: "1h30m0s", "1.5s", "500ms", "0s", "-5s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "90s", "5m", "1h30m", "-5s", "1.5h", "300ms", "0"; units ns us µs
// μs ms s m h. Errors read like Go's: `time: invalid duration "x"` (also for values beyond the
// int64 range), `time: missing unit in duration "5"`, `time: unknown unit "d" in duration "5d"`.
Result<Duration> ParseDuration(std::string_view text);

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();                            // wall and monotonic readings
  static Time Unix(int64_t sec, int64_t nsec);  // wall only
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch; saturates outside the years 1678..2262.
  int64_t UnixNano() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;  // saturating
  bool Before(const Time& t) const;
  bool After(const Time& t) const;
  bool Equal(const Time& t) const;
  // Drops the monotonic reading (Go's Round(0)): what is stored and compared as wall time.
  Time Wall() const;
  bool HasMono() const { return has_mono_; }

  // RFC 3339 in UTC with as many fractional digits as needed: "2026-12-18T09:52:09.5Z".
  std::string RFC3339Nano() const;
  // RFC 3339 in UTC with exactly three fractional digits: "2026-12-18T09:52:09.500Z".
  std::string RFC3339Milli() const;
  std::string String() const { return RFC3339Nano(); }

  // Parses RFC 3339 with any offset ("Z", "+02:00", "-05:30"; hours up to 23) and an optional
  // fraction (digits beyond the ninth dropped); upper-case 'T' and 'Z', two-digit fields, years
  // 0000..9999, and days that exist in their month. The result has no monotonic reading.
  // Errors: `time: cannot parse "x" as RFC 3339`, with ": day out of range" (or month, hour,
  // minute, second) appended when a field is out of range.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  bool has_mono_ = false;
  int64_t mono_ns_ = 0;  // steady_clock reading, when has_mono_
};

inline bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
inline bool operator<(const Time& a, const Time& b) { return a.Before(b); }

}  // namespace cobble

#endif  // COBBLE_BASE_TIME_H_
