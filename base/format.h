// Go-style formatting: Sprintf and Errorf with Go's verbs, and Quote, the Go double-quoted form
// of a text.
//
//   Errorf("here: state dir: %w", err)   -> text "here: state dir: " + err.Text(), wraps err
//   Sprintf("bad port %q", arg)          -> bad port "ssh"
//
// %w takes an Error, prints its text and, in Errorf, keeps it attached (several %w keep all, in
// order; Sprintf only prints the text); an Errorf without %w is a new leaf error. An empty Error
// prints "<nil>" with %v and %s, and "%!w(<nil>)" with %w, attaching nothing. %q quotes texts
// (Go's strconv.Quote; %+q escapes all non-ASCII, %#q uses backquotes when it can) and integers
// as runes ('x'). %v prints the default text form: an Error's text, a Duration as "1m30s", a
// Time in RFC 3339, a type with a String() member its String(), a float in Go's shortest %g
// form. %d prints integers (a Duration as nanoseconds); %x %X %o %b %c also take integers, %x
// and %X texts (hex of the bytes); %e %f %g floats; %t bools; %T the argument's type name; %%
// a percent sign. Flags "-", "+", "0", " " and "#", width and precision ('*' takes them from
// an int argument) behave as in Go. Explicit argument indexes ("%[2]d") are not supported.
// A verb that does not fit its argument prints Go's "%!d(string=hi)" form, a missing argument
// "%!d(MISSING)", an unused one "%!(EXTRA int=5)"; nothing crashes.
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
// runes as \xNN (controls and invalid UTF-8 bytes), \uNNNN or \UNNNNNNNN; printable UTF-8 kept
// as is. Printable means letter, mark, number, punctuation, symbol or ASCII space; code points
// not yet assigned in the planes in use count as printable.
std::string Quote(std::string_view text);

namespace fmt_internal {

struct Arg {
  enum Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kNil };
  Kind kind = kNil;
  std::string str;                   // kString, and the rendered text of Time and String() types
  int64_t i = 0;                     // kInt, kDuration (nanoseconds)
  uint64_t u = 0;                    // kUint
  double f = 0;                      // kFloat
  bool b = false;                    // kBool
  Error err;                         // kError
  const char* type_name = "string";  // for "%!d(string=...)"
  // Set for types with a `Redacted()` member (secret values): `str` is written as it stands,
  // unquoted and unpadded, whatever the verb, flags, width or precision.
  bool verbatim = false;
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// A type that must never show its content: it renders as its String() text under every verb.
template <class T>
concept HasRedacted = HasString<T> && requires(const T& v) {
  { v.Redacted() } -> std::convertible_to<bool>;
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
  } else if constexpr (std::is_pointer_v<D> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
    const char* p = v;
    if (p == nullptr) {
      a.kind = Arg::kNil;  // prints "<nil>" rather than reading through a null pointer
    } else {
      a.kind = Arg::kString;
      a.str = p;
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::kString;
    a.str = std::string(std::string_view(v));
  } else if constexpr (HasRedacted<D>) {
    a.kind = Arg::kString;
    a.str = v.String();
    a.type_name = "stringer";
    a.verbatim = true;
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
