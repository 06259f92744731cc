// Secret text (node private keys, tunnel addresses, access tokens) that no printing, logging
// or serialising path can show: every one of them yields the ten characters "[REDACTED]".
// The text itself is read only through Reveal, and compared only with Equal.
//
// Thread-safety: Value is an immutable value type; copies may be used from any thread.
#ifndef COBBLE_CONTRACTS_LIB_SECRET_SECRET_H_
#define COBBLE_CONTRACTS_LIB_SECRET_SECRET_H_

#include <fmt/format.h>

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace cobble::secret {

// What every rendering of a Value shows.
inline constexpr const char kRedacted[] = "[REDACTED]";

class Value {
 public:
  // The zero value: no secret held.
  Value() = default;
  // Holds `text` unchanged (any bytes, possibly empty).
  explicit Value(std::string text) : text_(std::move(text)) {}

  // The secret itself; the only way to read it.
  const std::string& Reveal() const { return text_; }
  // True exactly when the text is empty. An empty Value still renders as "[REDACTED]".
  bool IsZero() const { return text_.empty(); }

  std::string String() const { return kRedacted; }
  std::string GoString() const { return kRedacted; }
  // What a structured-log attribute holding a Value shows.
  std::string LogValue() const { return kRedacted; }
  // The JSON string "[REDACTED]", quotes included (12 bytes).
  std::string MarshalJSON() const { return "\"[REDACTED]\""; }
  // "[REDACTED]": a Value used as a text field or a JSON object key.
  std::string MarshalText() const { return kRedacted; }
  // Marks the type for Sprintf: every verb, width and flag prints String() unchanged.
  static constexpr bool Redacted() { return true; }

  // Ordinary comparison would invite comparing secrets in variable time: use Equal.
  friend bool operator==(const Value&, const Value&) = delete;
  friend bool operator!=(const Value&, const Value&) = delete;

 private:
  std::string text_;
};

// True exactly when both texts are byte-for-byte equal. Texts of different lengths compare
// false at once; otherwise the running time depends only on the length, never on where the
// texts first differ.
bool Equal(const Value& a, const Value& b);

// Writes "[REDACTED]", ignoring the stream's width and fill.
std::ostream& operator<<(std::ostream& os, const Value& v);

// JSON encoding (found by argument-dependent lookup): the string "[REDACTED]". There is
// deliberately no from_json: a Value is never decoded.
void to_json(nlohmann::json& j, const Value& v);

}  // namespace cobble::secret

// {fmt}: "[REDACTED]" under every format spec ({}, {:>20}, {:x}, {:?}, ...).
template <>
struct fmt::formatter<cobble::secret::Value> {
  // Accepts and ignores any spec, nested replacement fields included.
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    int depth = 0;
    while (it != ctx.end() && (*it != '}' || depth > 0)) {
      if (*it == '{') ++depth;
      if (*it == '}') --depth;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const cobble::secret::Value&, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", cobble::secret::kRedacted);
  }
};

#endif  // COBBLE_CONTRACTS_LIB_SECRET_SECRET_H_
