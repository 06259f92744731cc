/*
 * Formats and parses durations, and builds, shifts, compares, prints and parses points in time. A
 * duration is written backwards from the end of a buffer, and parsed element by element into an
 * unsigned nanosecond total whose sign is applied last. Unix brings its input into a normal form,
 * seconds plus a nanosecond part in [0, 999999999], which Add preserves and the comparisons and
 * printers rely on. Calendar text passes through two inverse day-number conversions, so printing
 * and parsing share one calendar. Sums and products of seconds that can leave 64 bits are computed
 * in 128 bits and then clamped.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

namespace cobble {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kSecPerDay = 86400;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Clamps a 128-bit intermediate to the nearest int64 end instead of wrapping, so a result that is
// too large still sorts on the correct side.
int64_t Saturate(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

// The way durations and times are quoted in their error texts: ASCII kept (with '"' and '\'
// escaped), every byte of anything else as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would be negative, miss the
    // >= 0x80 test and index kHex wrongly.
    const auto c = static_cast<unsigned char>(ch);
    // Control characters below the space are hex-escaped too, so a newline in the input cannot
    // break up an error text.
    if (c >= 0x80 || c < ' ') {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// ---- Durations ----

// Writes the fraction v / 10^prec (".125") in front of `*w` in buf, without trailing zeros and
// without the point when the fraction is zero; returns v / 10^prec.
uint64_t PutFraction(char* buf, int* w, uint64_t v, int prec) {
  // Digits come out lowest first, so print stays false through the trailing zeros and turns true
  // at the first non-zero digit. With v = 1500000 and prec = 6, five zeros are skipped, ".5" is
  // written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void PutInt(char* buf, int* w, uint64_t v) {
  // The body runs once even for zero, which gives the "0" fields in "1h0m0s".
  do {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

// Error texts of ParseDuration.
Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteForError(orig));
}

// Returns nanoseconds per unit, or 0 for an unknown unit; the caller has to test for 0 before it
// divides by the result.
uint64_t UnitOf(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;  // µs, μs
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return kNsPerSec;
  if (unit == "m") return 60 * kNsPerSec;
  if (unit == "h") return 3600 * kNsPerSec;
  return 0;
}

constexpr uint64_t kOverflow = uint64_t{1} << 63;  // magnitude of the most negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *x; false when the value exceeds 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Tested before multiplying so that the product cannot wrap: the largest value let through,
    // 922337203685477580, becomes at most 9223372036854775809, which fits in uint64 and is caught
    // by the second test. Exactly 2^63 passes, because a negative duration may have that
    // magnitude.
    if (*x > kOverflow / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kOverflow) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction x / scale; digits beyond what 63 bits hold are skipped,
// they cannot change the nanoseconds.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // The loop goes on after overflow so that i still passes the remaining digits; otherwise they
    // would be left in *s and taken for the next element. x and scale stop growing together, which
    // keeps x / scale correct.
    if (overflow) continue;
    if (*x > (kOverflow - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kOverflow) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

// Parses one "<number><unit>" element at the front of *s and adds its nanoseconds to *total.
Error ParseDurationElement(std::string_view orig, std::string_view* s, uint64_t* total) {
  // Reads the first character unchecked, so *s must not be empty; the loop in ParseDuration
  // ensures that.
  if ((*s)[0] != '.' && !IsDigit((*s)[0])) return InvalidDuration(orig);
  const size_t before = s->size();
  uint64_t v = 0;
  if (!LeadingInt(s, &v)) return InvalidDuration(orig);
  // pre and post record whether digits stood before and after the point, judged by how much *s
  // shrank. One side is enough: "1.s" and ".5s" are accepted.
  const bool pre = s->size() != before;
  uint64_t f = 0;
  double scale = 1;
  bool post = false;
  if (!s->empty() && (*s)[0] == '.') {
    s->remove_prefix(1);
    const size_t at = s->size();
    LeadingFraction(s, &f, &scale);
    post = s->size() != at;
  }
  if (!pre && !post) return InvalidDuration(orig);  // ".s"
  // The unit is everything up to the next digit or point, so stray characters become part of it:
  // "1h 30m" yields the unit "h " and "1s-2s" yields "s-".
  size_t i = 0;
  while (i < s->size() && (*s)[i] != '.' && !IsDigit((*s)[i])) ++i;
  if (i == 0) return Error::New("time: missing unit in duration " + QuoteForError(orig));
  const std::string_view unit_text = s->substr(0, i);
  s->remove_prefix(i);
  const uint64_t unit = UnitOf(unit_text);
  if (unit == 0) {
    return Error::New("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                      QuoteForError(orig));
  }
  // Compares by division so that the multiplication below cannot wrap. For hours the limit is 2^63
  // / 3.6e12 = 2562047, so "3000000h" stops here.
  if (v > kOverflow / unit) return InvalidDuration(orig);
  v *= unit;
  // For "1.5h", v is already 3.6e12, f is 5 and scale is 10, so 1.8e12 is added.
  if (f > 0) {
    // A double keeps nanosecond accuracy here: f * unit / scale is below 3.6e12 (an hour).
    v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
    if (v > kOverflow) return InvalidDuration(orig);
  }
  *total += v;
  if (*total > kOverflow) return InvalidDuration(orig);
  return Error();
}

// ---- Calendar ----

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year an int64 holds).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year, where it shifts no later month.
  y -= m <= 2 ? 1 : 0;
  // Rounds down to 400-year cycles of 146097 days each; subtracting 399 first corrects for
  // division truncating toward zero. Year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  // The months from March repeat lengths of 31, 30, 31, 30, 31 days, 153 in five months, which
  // this integer formula reproduces. 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01, era 4 contributes
  // 584388 and doe is 135080, which sum to 719468 and so give 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil, using the same March-based years and 400-year cycles.
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // a cycle: for doe = 146096 it gives 145999 / 365 = 399, where 400 would fall outside the cycle.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 10 and 11 are January and February, for which the return below
  // also adds back the year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
// Ties the conversion to kZeroSec in the header: a change to the formula that moves 0001-01-01
// fails to compile.
static_assert(DaysFromCivil(1, 1, 1) * kSecPerDay == -62135596800);
static_assert(CivilFromDays(-719162).year == 1);

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be in 1..12, as it indexes the table; ParseRFC3339 checks the month before calling.
unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05" of a UTC reading in Unix seconds.
std::string FormatDateTime(int64_t unix_sec) {
  int64_t days = unix_sec / kSecPerDay;
  int64_t secs = unix_sec % kSecPerDay;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 becomes day -1,
  // second 86399, printed as 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kSecPerDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  char buf[64];
  // The sign is printed apart from the magnitude so that zero padding still yields four digits:
  // year -5 becomes "-0005".
  const int64_t year = c.year < 0 ? -c.year : c.year;
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", c.year < 0 ? "-" : "",
                static_cast<long long>(year), c.month, c.day, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

// ---- RFC 3339 parsing ----

// Reads the decimal digits s[pos, pos+n) into *out; false unless all are digits in [lo, hi].
bool ReadField(std::string_view s, size_t pos, size_t n, int lo, int hi, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return v >= lo && v <= hi;
}

Error BadTime(std::string_view text, std::string_view why = "") {
  std::string msg = "time: cannot parse " + QuoteForError(text) + " as RFC 3339";
  if (!why.empty()) msg += ": " + std::string(why);
  return Error::New(std::move(msg));
}

// Parses a "Z", "+hh:mm" or "-hh:mm" zone into its offset east of UTC in seconds.
bool ParseZone(std::string_view zone, int64_t* offset) {
  if (zone == "Z") {
    *offset = 0;
    return true;
  }
  int hh = 0, mm = 0;
  // The length test comes first because the following tests index the string. For "-05:30" the
  // offset is (5 * 60 + 30) * 60 * -1 = -19800.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  if (!ReadField(zone, 1, 2, 0, 23, &hh) || !ReadField(zone, 4, 2, 0, 59, &mm)) return false;
  *offset = (hh * 60 + mm) * 60 * (zone[0] == '-' ? -1 : 1);
  return true;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;  // magnitude, also for the most negative value
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    // Below a second the unit shrinks instead: "1.5ms", "2µs", "800ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      // The two bytes go in reverse order because the buffer fills from its end.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, &w, u, prec);
    PutInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = PutFraction(buf, &w, u, 9);  // u is now whole seconds
    PutInt(buf, &w, u % 60);
    u /= 60;  // minutes
    // Larger fields appear only when non-zero, but once one does, the smaller ones are kept: 5400
    // seconds leave 0 seconds and 90 minutes, then 30 minutes and 1 hour, giving "1h30m0s". Hours
    // are not split into days.
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, &w, u % 60);
      u /= 60;  // hours
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a lone "0", with or without a sign, may omit its unit; "00" goes through the loop and
  // fails for a missing unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!text.empty()) {
    // A successful element consumes at least one unit character, so the loop ends.
    if (Error err = ParseDurationElement(orig, &text, &total)) return err;
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));  // total <= 2^63
  // The positive range ends one short of 2^63, so that total is valid only with a minus sign.
  if (total > static_cast<uint64_t>(kInt64Max)) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

Time Time::Now() {
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const int64_t mono = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  // Unix splits the nanosecond count into seconds and remainder and returns a wall-only value, so
  // the monotonic fields are set afterwards.
  Time t = Unix(0, wall);
  t.has_mono_ = true;
  t.mono_ns_ = mono;
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // 128 bits, because the carry from nsec can push sec past the int64 range before Saturate clamps
  // it.
  __int128 s = sec;
  s += nsec / kNsPerSec;
  nsec %= kNsPerSec;
  // The remainder has the sign of nsec; borrowing a second makes it non-negative, so Unix(0, -1)
  // is second -1 with 999999999 ns.
  if (nsec < 0) {
    nsec += kNsPerSec;
    --s;
  }
  Time t;
  t.sec_ = Saturate(s);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

int64_t Time::UnixNano() const { return Saturate(__int128{sec_} * kNsPerSec + nsec_); }

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t dsec = ns / kNsPerSec;
  // Both parts are below a second in magnitude, so the sum lies between -1 s and 2 s and a single
  // carry or borrow normalises it.
  int64_t nsec = nsec_ + ns % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  Time t = *this;
  t.sec_ = Saturate(__int128{sec_} + dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  // The builtin stores the wrapped sum even when it reports overflow, hence the reset of mono_ns_.
  if (has_mono_ && __builtin_add_overflow(mono_ns_, ns, &t.mono_ns_)) {
    t.has_mono_ = false;  // beyond the monotonic range: the wall reading alone stays meaningful
    t.mono_ns_ = 0;
  }
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  if (has_mono_ && earlier.has_mono_) {
    return Duration(Saturate(__int128{mono_ns_} - earlier.mono_ns_));
  }
  // The nanosecond difference may be negative; adding it to the scaled seconds gives the exact
  // result before clamping.
  const __int128 d = (__int128{sec_} - earlier.sec_) * kNsPerSec + (nsec_ - earlier.nsec_);
  return Duration(Saturate(d));
}

bool Time::Before(const Time& t) const {
  if (has_mono_ && t.has_mono_) return mono_ns_ < t.mono_ns_;
  // Comparing seconds first and nanoseconds on a tie is correct only because nsec_ is kept in [0,
  // 999999999].
  return sec_ < t.sec_ || (sec_ == t.sec_ && nsec_ < t.nsec_);
}

bool Time::After(const Time& t) const { return t.Before(*this); }

bool Time::Equal(const Time& t) const {
  if (has_mono_ && t.has_mono_) return mono_ns_ == t.mono_ns_;
  return sec_ == t.sec_ && nsec_ == t.nsec_;
}

Time Time::Wall() const {
  Time t = *this;
  t.has_mono_ = false;
  t.mono_ns_ = 0;
  return t;
}

std::string Time::RFC3339Nano() const {
  std::string out = FormatDateTime(sec_);
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nsec_));
    // The trimming loop stops before the point because a non-zero nsec_ has a non-zero digit:
    // ".500000000" becomes ".5".
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

std::string Time::RFC3339Milli() const {
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(nsec_ / 1000000));  // truncated
  return FormatDateTime(sec_) + frac;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  static constexpr std::string_view kShape = "0000-00-00T00:00:00";  // 0 stands for a digit
  if (s.size() < kShape.size()) return BadTime(text);
  // Once the shape matches, the fields are known to hold digits, so a ReadField failure below can
  // only mean a value out of range, as the messages say.
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(s[i]) : s[i] != kShape[i]) return BadTime(text);
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  (void)ReadField(s, 0, 4, 0, 9999, &year);
  if (!ReadField(s, 5, 2, 1, 12, &month)) return BadTime(text, "month out of range");
  // Needs the year and the checked month, since the upper limit depends on both.
  if (!ReadField(s, 8, 2, 1, static_cast<int>(DaysIn(month, year)), &day)) {
    return BadTime(text, "day out of range");
  }
  if (!ReadField(s, 11, 2, 0, 23, &hour)) return BadTime(text, "hour out of range");
  if (!ReadField(s, 14, 2, 0, 59, &minute)) return BadTime(text, "minute out of range");
  if (!ReadField(s, 17, 2, 0, 59, &second)) return BadTime(text, "second out of range");
  s.remove_prefix(kShape.size());
  int64_t nsec = 0;
  // A point without a digit after it is left in s, where ParseZone rejects it.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
    // Digits beyond the ninth are below a nanosecond and are dropped.
    size_t n = 1;
    for (; n < s.size() && IsDigit(s[n]); ++n) {
      if (n <= 9) nsec = nsec * 10 + (s[n] - '0');
    }
    // Scales short fractions to nanoseconds: for ".5", n is 2 and eight multiplications turn 5
    // into 500000000.
    for (size_t i = n; i <= 9; ++i) nsec *= 10;
    s.remove_prefix(n);
  }
  int64_t offset = 0;
  // The whole rest has to be the zone, so trailing text is refused here too.
  if (!ParseZone(s, &offset)) return BadTime(text);
  const int64_t days = DaysFromCivil(year, month, day);
  // The offset is east of UTC and therefore subtracted: 11:52:09+02:00 is 09:52:09 UTC.
  const int64_t sec = days * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  return Unix(sec, nsec);
}

}  // namespace cobble
