// A small CBOR (RFC 8949) codec: enough to read the tunnel address maps a registry sends and to
// write them canonically for the devstack and tests.
//
// Decoding accepts every well-formed item: integers of any width, byte and text strings, arrays
// and maps, each with definite or indefinite length; tags (they are dropped and their content is
// kept, since no tunnel address field gives a tag meaning); the simple values false, true, null
// and undefined; half, single and double floats. It rejects malformed input (truncation,
// reserved additional information 28-30, a break outside an indefinite item, chunks of another
// type inside an indefinite string, text that is not UTF-8, trailing bytes) and nesting deeper
// than kMaxDepth. Map entries keep their order; duplicate keys are kept too (the caller
// decides). Error texts describe what is wrong, never the bytes themselves.
//
// Written here rather than taken from nlohmann::json::from_cbor, which rejects maps with
// non-text keys (an address must ignore them as unknown keys), rejects tags by default and
// silently keeps the last of duplicate keys.
//
// Encoding is deterministic: shortest argument forms, definite lengths only, and map entries
// sorted by the bytes of their encoded keys. Floats are written as 64-bit doubles.
//
// Thread-safety: values and pure functions.
#ifndef COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_CBOR_H_
#define COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_CBOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cobble::tunneladdr::cbor {

// Nesting limit for decoding (arrays, maps and tags count): a tunnel address needs 4.
inline constexpr int kMaxDepth = 16;

struct Value {
  enum class Kind {
    kUint,
    kNegative,
    kBytes,
    kText,
    kArray,
    kMap,
    kBool,
    kNull,
    kUndefined,
    kFloat
  };

  Kind kind = Kind::kNull;
  // kUint: the value. kNegative: the CBOR argument n of the value -1 - n.
  uint64_t arg = 0;
  bool boolean = false;                          // kBool
  double number = 0;                             // kFloat
  std::string str;                               // kBytes and kText
  std::vector<Value> items;                      // kArray
  std::vector<std::pair<Value, Value>> entries;  // kMap, in order

  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Bytes(std::string b);
  static Value Text(std::string t);
  static Value Array(std::vector<Value> items);
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Bool(bool b);
  static Value Null();
  static Value Float(double d);

  bool IsNullish() const { return kind == Kind::kNull || kind == Kind::kUndefined; }
  bool IsInteger() const { return kind == Kind::kUint || kind == Kind::kNegative; }
  // The integer as int64_t; false when this is not an integer or it does not fit.
  bool ToInt64(int64_t* out) const;

  bool operator==(const Value&) const = default;
};

// Decodes exactly one item that fills `data`. Errors begin "cbor: ".
Result<Value> Decode(std::string_view data);

// The deterministic encoding of `v`.
std::string Encode(const Value& v);

}  // namespace cobble::tunneladdr::cbor

#endif  // COBBLE_PLATFORM_COMPONENTS_TUNNELADDR_CBOR_H_
