// Structured logging: records with a level, a fixed message and key/value attributes, written
// one line per record in a key=value text form:
//
//   time=2026-12-18T09:52:09.123Z level=INFO msg="tunnel broker listening" socket=/tmp/x.sock
//
// The time is UTC with millisecond precision; a key or value (the message included) is written
// in double quotes with backslash escapes when it is empty or holds a space, '=', '"', a
// control or other non-printable character, or invalid UTF-8.
//
//   logger.Warn("relay admission failed", {{"there", name}, {"err", err}});
//
// Thread-safety: a Logger is an immutable value; copies share their output and may be used
// from any thread. Each record is one write, so lines of concurrent records never interleave.
#ifndef COBBLE_BASE_LOG_H_
#define COBBLE_BASE_LOG_H_

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace cobble::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between or beyond them is written from the one
// below it: -2 is "DEBUG+2", 10 is "ERROR+2", -6 is "DEBUG-2".
std::string LevelText(Level level);

namespace internal {

template <class T>
concept HasLogValue = requires(const T& v) {
  { v.LogValue() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// Go's strconv.FormatFloat(f, 'g', -1, 64): the shortest text that reads back as `f`.
std::string FloatText(double f);

}  // namespace internal

// One attribute. The value is rendered to text when the Attr is made: texts as they are, an
// Error as its Text() ("" for success), integers in decimal, bools as true/false, a Duration
// like "1m30s", a Time in RFC 3339 with as many fractional digits as needed, a type with a
// LogValue() member as that (so secrets render their redacted form), else a type with String().
struct Attr {
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(Render(v)) {}  // NOLINT: implicit

  std::string key;
  std::string value;

 private:
  template <class T>
  static std::string Render(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
      return v == nullptr ? std::string() : std::string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, Error>) {
      return v.Text();
    } else if constexpr (std::is_same_v<D, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<D>) {
      return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return internal::FloatText(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, Duration>) {
      return FormatDuration(v);
    } else if constexpr (std::is_same_v<D, Time>) {
      return v.RFC3339Nano();
    } else if constexpr (internal::HasLogValue<D>) {
      return std::string(v.LogValue());
    } else if constexpr (internal::HasString<D>) {
      return std::string(v.String());
    } else {
      static_assert(sizeof(D) == 0, "log::Attr: value type has no text form");
    }
  }
};

class Handler;  // where records go; defined in log.cc

class Logger {
 public:
  // A logger that discards every record.
  Logger() = default;
  static Logger Discard() { return Logger(); }

  // Writes records of level `min` and above to `fd`, one write(2) per line, retrying on EINTR
  // and partial writes. Does not own `fd`: the caller keeps it open while any copy is in use.
  // Write errors are ignored.
  static Logger Text(int fd, Level min);
  // As Text, but hands each line (with its trailing newline) to `sink`. Calls to `sink` are
  // serialised across all copies of the logger.
  static Logger TextTo(std::function<void(std::string_view line)> sink, Level min);

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger with the same output whose records carry `attrs` after the message and before
  // the record's own attributes (after any attributes this logger already carries).
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  std::shared_ptr<const Handler> handler_;  // null: discard
  std::string prefix_;                      // the With attributes, rendered " k=v k=v"
};

}  // namespace cobble::log

#endif  // COBBLE_BASE_LOG_H_
