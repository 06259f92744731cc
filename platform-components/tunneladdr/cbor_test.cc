/*
 * Table-driven tests that pin down what the CBOR codec accepts, rejects and writes. Inputs are
 * spelled as hex and turned into bytes by Unhex, and encoder output comes back through Hex so that
 * a mismatch is readable. The decoding tables compare whole Value trees or exact error texts. The
 * encoding table checks the bytes and then decodes them again, which ties the two directions
 * together.
 */
#include "platform-components/tunneladdr/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace cobble::tunneladdr::cbor {
namespace {

// Hex digits to bytes; spaces are ignored.
std::string Unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  // Takes digits in pairs, so "19 01" becomes the bytes 0x19 and 0x01. A digit left without a
  // partner is dropped, so table entries need an even number of digits.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast to uint8_t comes before the shift because char may be signed: 0xf6 would otherwise
    // be negative and index before the start of kHex.
    out.push_back(kHex[uint8_t(c) >> 4]);
    out.push_back(kHex[uint8_t(c) & 15]);
  }
  return out;
}

// Sets the CBOR argument directly because Value::Int takes an int64_t and cannot express anything
// below INT64_MIN. The value meant is -1 - arg, so Neg(UINT64_MAX) stands for -2^64.
Value Neg(uint64_t arg) {
  Value v;
  v.kind = Value::Kind::kNegative;
  v.arg = arg;
  return v;
}

// Equality on Value compares every field, not just the one its kind uses, so these cases also
// require the decoder to leave unused fields at their defaults.
TEST(CborDecodeTest, WellFormedItems) {
  // Encodings from RFC 8949 appendix A, definite and indefinite.
  struct Case {
    const char* name;
    const char* hex;
    Value want;
  };
  // Reading a row: "3863" is a negative integer with a one-byte argument, 0x63 = 99, hence -1 - 99
  // = -100. In "f90001" the half float has only its lowest fraction bit set, which is 2^-24.
  const Case cases[] = {
      {"zero", "00", Value::Uint(0)},
      {"largest uint", "1bffffffffffffffff", Value::Uint(UINT64_MAX)},
      {"minus one", "20", Value::Int(-1)},
      {"minus 100", "3863", Value::Int(-100)},
      {"smallest negative", "3bffffffffffffffff", Neg(UINT64_MAX)},
      {"non-shortest int", "1a00000001", Value::Uint(1)},
      {"bytes", "4401020304", Value::Bytes(Unhex("01020304"))},
      {"indefinite bytes", "5f42010243030405ff", Value::Bytes(Unhex("0102030405"))},
      {"text", "6449455446", Value::Text("IETF")},
      {"indefinite text", "7f657374726561646d696e67ff", Value::Text("streaming")},
      {"utf-8 text", "62c3bc", Value::Text("\xc3\xbc")},
      {"empty indefinite array", "9fff", Value::Array({})},
      {"mixed nested arrays", "9f018202039f0405ffff",
       Value::Array({Value::Uint(1), Value::Array({Value::Uint(2), Value::Uint(3)}),
                     Value::Array({Value::Uint(4), Value::Uint(5)})})},
      {"indefinite map", "bf61610161629f0203ffff",
       Value::Map({{Value::Text("a"), Value::Uint(1)},
                   {Value::Text("b"), Value::Array({Value::Uint(2), Value::Uint(3)})}})},
      {"map with int key kept in order", "a2016161616102",
       Value::Map({{Value::Uint(1), Value::Text("a")}, {Value::Text("a"), Value::Uint(2)}})},
      {"tag dropped", "c11a514b67b0", Value::Uint(1363896240)},
      {"nested tags dropped", "d820d8206161", Value::Text("a")},
      {"false", "f4", Value::Bool(false)},
      {"true", "f5", Value::Bool(true)},
      {"null", "f6", Value::Null()},
      {"half float", "f93c00", Value::Float(1.0)},
      {"half subnormal", "f90001", Value::Float(5.960464477539063e-8)},
      {"single float", "fa47c35000", Value::Float(100000.0)},
      {"double float", "fb3ff199999999999a", Value::Float(1.1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> got = Decode(Unhex(c.hex));
    // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here also
    // ends the remaining rows.
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Value has no factory for undefined, so this item is checked by its kind instead of through the
  // table.
  Result<Value> undef = Decode(Unhex("f7"));
  ASSERT_TRUE(undef.ok());
  EXPECT_EQ(undef->kind, Value::Kind::kUndefined);
  EXPECT_TRUE(undef->IsNullish());
  // Half-float bits 7c00 have an all-ones exponent and a zero fraction, which is positive
  // infinity.
  Result<Value> inf = Decode(Unhex("f97c00"));
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(inf->number));
}

TEST(CborDecodeTest, MalformedInputIsRejected) {
  struct Case {
    const char* name;
    // Holds raw bytes, not hex, so that the depth row can be built from kMaxDepth and follows the
    // constant when it changes.
    std::string data;
    const char* want;
  };
  // The "huge" rows announce up to 2^64 - 1 elements or bytes with almost no data behind them.
  // They must end as plain truncation, so a decoder may not allocate by the announced length. In
  // the depth row each 0x81 opens a one-element array, giving kMaxDepth + 1 arrays around a zero.
  const Case cases[] = {
      {"empty", "", "cbor: unexpected end of data"},
      {"truncated argument", Unhex("19 01"), "cbor: unexpected end of data"},
      {"truncated bytes", Unhex("4401"), "cbor: unexpected end of data"},
      {"truncated map", Unhex("a161"), "cbor: unexpected end of data"},
      {"unterminated indefinite array", Unhex("9f01"), "cbor: unexpected end of data"},
      {"unterminated indefinite text", Unhex("7f6161"), "cbor: unexpected end of data"},
      {"huge array length", Unhex("9bffffffffffffffff"), "cbor: unexpected end of data"},
      {"huge map length", Unhex("bb7fffffffffffffff00"), "cbor: unexpected end of data"},
      {"huge string length", Unhex("5bffffffffffffffff00"), "cbor: unexpected end of data"},
      {"reserved info", Unhex("1c"), "cbor: reserved additional information"},
      {"reserved simple", Unhex("fc"), "cbor: reserved additional information"},
      {"indefinite uint", Unhex("1f"), "cbor: reserved additional information"},
      {"indefinite tag", Unhex("df00"), "cbor: reserved additional information"},
      {"lone break", Unhex("ff"), "cbor: unexpected break"},
      {"break in definite array", Unhex("81ff"), "cbor: unexpected break"},
      {"int chunk in indefinite bytes", Unhex("5f01ff"),
       "cbor: bad chunk in indefinite-length string"},
      {"text chunk in indefinite bytes", Unhex("5f6161ff"),
       "cbor: bad chunk in indefinite-length string"},
      {"nested indefinite chunk", Unhex("5f5f4100ffff"),
       "cbor: bad chunk in indefinite-length string"},
      {"invalid utf-8", Unhex("62c328"), "cbor: text string is not UTF-8"},
      {"utf-8 surrogate", Unhex("63eda080"), "cbor: text string is not UTF-8"},
      {"overlong utf-8", Unhex("62c0af"), "cbor: text string is not UTF-8"},
      {"unassigned simple", Unhex("f0"), "cbor: unsupported simple value"},
      {"one-byte simple", Unhex("f820"), "cbor: unsupported simple value"},
      {"trailing bytes", Unhex("0000"), "cbor: trailing bytes after the item"},
      {"too deep", std::string(kMaxDepth + 1, '\x81') + '\x00', "cbor: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> got = Decode(c.data);
    ASSERT_FALSE(got.ok());
    // Compares the whole text, so rewording an error in the decoder means changing this table too.
    EXPECT_EQ(got.err().Text(), c.want);
  }
  // The limit itself is fine.
  EXPECT_TRUE(Decode(std::string(kMaxDepth, '\x81') + '\x00').ok());
}

TEST(CborEncodeTest, IsDeterministic) {
  struct Case {
    const char* name;
    Value value;
    const char* want_hex;
  };
  // The integers sit on the width boundaries: 23 still fits in the initial byte, while 24 needs a
  // following byte (18 18) and 256 needs two. INT64_MIN has the argument -1 - v = 2^63 - 1, hence
  // 3b7f and then ff bytes. In the map row the encoded keys are 0a, 6162, 6170 and 626161, so the
  // order written is 10, "b", "p", "aa".
  const Case cases[] = {
      {"small int", Value::Int(23), "17"},
      {"one-byte int", Value::Int(24), "1818"},
      {"two-byte int", Value::Int(256), "190100"},
      {"four-byte int", Value::Uint(65536), "1a00010000"},
      {"eight-byte int", Value::Uint(1ull << 32), "1b0000000100000000"},
      {"minus one", Value::Int(-1), "20"},
      {"minus 25", Value::Int(-25), "3818"},
      {"int64 min", Value::Int(INT64_MIN), "3b7fffffffffffffff"},
      {"bytes", Value::Bytes("\x01\x02"), "420102"},
      {"text", Value::Text("a"), "6161"},
      {"array", Value::Array({Value::Uint(1), Value::Null(), Value::Bool(true)}), "8301f6f5"},
      // Keys sort by their encoded bytes: shorter text first, then bytewise.
      {"map key order",
       Value::Map({{Value::Text("aa"), Value::Uint(1)},
                   {Value::Text("p"), Value::Uint(2)},
                   {Value::Text("b"), Value::Uint(3)},
                   {Value::Uint(10), Value::Uint(4)}}),
       "a40a04616203617002626161"
       "01"},
      {"double", Value::Float(1.1), "fb3ff199999999999a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = Encode(c.value);
    EXPECT_EQ(Hex(encoded), c.want_hex);
    Result<Value> back = Decode(encoded);
    ASSERT_TRUE(back.ok()) << back.err().Text();
    // Maps are left out of the comparison because entries compare in order and encoding sorts
    // them: the row starts with "aa" but decodes with 10 first. Decoding must still succeed.
    if (c.value.kind != Value::Kind::kMap) {
      EXPECT_EQ(*back, c.value);
    }
  }
}

TEST(CborValueTest, ToInt64RejectsOutOfRange) {
  int64_t n = 0;
  EXPECT_TRUE(Value::Int(INT64_MIN).ToInt64(&n));
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_TRUE(Value::Int(INT64_MAX).ToInt64(&n));
  EXPECT_EQ(n, INT64_MAX);
  // 2^63 is one more than INT64_MAX.
  EXPECT_FALSE(Value::Uint(uint64_t{INT64_MAX} + 1).ToInt64(&n));
  // The argument 2^63 means -2^63 - 1, one below INT64_MIN.
  EXPECT_FALSE(Neg(uint64_t{INT64_MAX} + 1).ToInt64(&n));
  // Text is refused even when it spells a number; there is no conversion from strings.
  EXPECT_FALSE(Value::Text("1").ToInt64(&n));
}

}  // namespace
}  // namespace cobble::tunneladdr::cbor
