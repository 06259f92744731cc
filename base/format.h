// Go-style formatting: Sprintf and Errorf with the verbs %s %v %d %q %w %x %%, and Quote,
// the Go double-quoted form of a text.
//
//   Errorf("here: state dir: %w", err)   -> text "here: state dir: " + err.Text(), wraps err
//   Sprintf("bad port %q", arg)          -> bad port "ssh"
//
// %w takes an Error, prints its text and keeps it attached (several %w keep all, in order);
// an Errorf without %w is a new leaf error. %q quotes texts (Go's strconv.Quote). %v prints
// the default text form: an Error's text, a Duration as "1m30s", a Time in RFC 3339, a type
// with a String() member its String(). %d prints integers (a Duration as nanoseconds).
// Flags "-", "+", "0", " " and "#", width and precision behave as in Go for s, d, x, q, f.
// A verb that does not fit its argument prints Go's "%!d(string=...)" form, never crashes.
//
// Thread-safety: pure functions.
#ifndef COBBLE_BASE_FORMAT_H_
#define COBBLE_BASE_FORMAT_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble {

// Go's strconv.Quote: double quotes; \" \\ \a \b \f \n \r \t \v escapes; other non-printable
// runes as \xNN (invalid UTF-8 bytes), \uNNNN or \UNNNNNNNN; printable UTF-8 kept as is.
std::string Quote(std::string_view text);

namespace fmt_internal {

struct Arg {
  enum Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kNil };
  Kind kind = kNil;
  std::string str;  // kString, and the rendered text of Time and String() types
  int64_t i = 0;    // kInt, kDuration (nanoseconds)
  uint64_t u = 0;   // kUint
  double f = 0;     // kFloat
  bool b = false;   // kBool
  Error err;        // kError
  const char* type_name = "string";  // for "%!d(string=...)"
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kError;
    a.err = v;
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, Duration>) {
    a.kind = Arg::kDuration;
    a.i = v.count();
    a.type_name = "time.Duration";
  } else if constexpr (std::is_same_v<D, Time>) {
    a.kind = Arg::kString;
    a.str = v.RFC3339Nano();
    a.type_name = "time.Time";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
    a.type_name = "uint";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kFloat;
    a.f = v;
    a.type_name = "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::kString;
    a.str = std::string(std::string_view(v));
  } else if constexpr (HasString<D>) {
    a.kind = Arg::kString;
    a.str = v.String();
    a.type_name = "stringer";
  } else {
    static_assert(sizeof(D) == 0, "Sprintf: unsupported argument type");
  }
  return a;
}

std::string Format(std::string_view format, const std::vector<Arg>& args,
                   std::vector<Error>* wrapped);

}  // namespace fmt_internal

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return fmt_internal::Format(format, {fmt_internal::MakeArg(args)...}, nullptr);
}

// A new error whose text is Sprintf of the arguments; the %w arguments stay attached.
Error ErrorfImpl(std::string_view format, const std::vector<fmt_internal::Arg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfImpl(format, {fmt_internal::MakeArg(args)...});
}

}  // namespace cobble

#endif  // COBBLE_BASE_FORMAT_H_
