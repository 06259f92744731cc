/*
 * Reads one CBOR item into a tree of Value and writes such a tree back as bytes. Decode runs a
 * Reader over the input: Item reads a head, picks a reader by major type and calls itself for
 * nested items, while all of them advance one shared position and stop at the first error. Encode
 * goes the other way through Put, which uses shortest heads and sorted map keys, so the order of a
 * map's entries does not change the output. Duplicate map keys pass through in both directions;
 * rejecting them is left to the caller.
 */
#include "platform-components/tunneladdr/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cobble::tunneladdr::cbor {
namespace {

// The major type is the top three bits of an item's first byte and the low five are its additional
// information. 0x58, for example, is major 2 with information 24.
constexpr int kMajorUint = 0;
constexpr int kMajorNegative = 1;
constexpr int kMajorBytes = 2;
constexpr int kMajorText = 3;
constexpr int kMajorArray = 4;
constexpr int kMajorMap = 5;
constexpr int kMajorTag = 6;
constexpr int kMajorSimple = 7;
// Additional information 31 marks an open length: chunks or items follow until a break.
constexpr int kIndefinite = 31;
// As a head this byte would be major 7 with information 31, which is why ReadHead reports it as an
// unexpected break.
constexpr uint8_t kBreak = 0xff;

// Callers pass fixed texts, so no input bytes get into an error message. Addresses are credentials
// and rely on this.
Error Malformed(const char* what) { return Error::New(std::string("cbor: ") + what); }

// RFC 3629 validity: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      // Reached by 80 to bf, which continue a character but cannot start one, by c0 and c1, which
      // could begin just overlong forms, and by f5 to ff, which lie beyond U+10FFFF.
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes from 2 to 82 hex to 20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The lead byte alone does not settle these cases: e0 80 80 is an overlong 0, and ed a0 80
    // gives the surrogate d800. Two-byte forms need no minimum check, since leads start at c2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Widens an IEEE half float, which a double holds exactly. 3e00 hex has exponent 15 and mantissa
// 512, so it gives (512 + 1024) * 2^-10 = 1.5.
double HalfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    // Subnormal numbers and zero have no hidden leading bit, so the mantissa counts in steps of
    // 2^-24.
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? INFINITY : NAN;
  }
  // Negating at the end keeps the sign of zero: 8000 hex becomes -0.0.
  return (h & 0x8000) ? -v : v;
}

// Keeps a view of the input, so the bytes must outlive the reader. pos_ does not pass the end,
// because each advance follows a bounds check; Remaining depends on that, as its unsigned
// subtraction would wrap.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<Value> Item(int depth);
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  // `arg` is a value, length, count or tag number, depending on `major`. It stays 0 for open
  // lengths and for floats, whose bits are still unread at this point.
  struct Head {
    int major;
    int info;
    uint64_t arg;
  };

  Result<Head> ReadHead();
  Error ReadArg(int info, uint64_t* arg);
  Result<std::string> ReadString(const Head& head);
  Result<Value> ReadArray(const Head& head, int depth);
  Result<Value> ReadMap(const Head& head, int depth);
  Result<Value> ReadSimple(const Head& head);
  // Also false at the end of the data, so a loop waiting for a break runs on into a read that
  // fails instead of stopping quietly.
  bool PeekBreak() const { return pos_ < data_.size() && uint8_t(data_[pos_]) == kBreak; }
  size_t Remaining() const { return data_.size() - pos_; }

  std::string_view data_;
  size_t pos_ = 0;
};

Error Reader::ReadArg(int info, uint64_t* arg) {
  if (info < 24) {
    *arg = static_cast<uint64_t>(info);
    return Error();
  }
  if (info > 27) return Malformed("reserved additional information");
  // Information 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, most significant first. Longer forms
  // than needed are accepted: 18 05 reads as 5.
  const size_t n = size_t{1} << (info - 24);
  if (Remaining() < n) return Malformed("unexpected end of data");
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + k]);
  pos_ += n;
  *arg = v;
  return Error();
}

Result<Reader::Head> Reader::ReadHead() {
  if (AtEnd()) return Malformed("unexpected end of data");
  const auto ib = static_cast<uint8_t>(data_[pos_++]);
  Head head{ib >> 5, ib & 31, 0};
  if (head.info == kIndefinite) {
    // Integers and tags have no open-length form.
    if (head.major == kMajorUint || head.major == kMajorNegative || head.major == kMajorTag) {
      return Malformed("reserved additional information");
    }
    if (head.major == kMajorSimple) return Malformed("unexpected break");
    return head;
  }
  // The float bits must stay unread here, since ReadSimple calls ReadArg for them and a second
  // read would take bytes of the next item.
  if (head.major == kMajorSimple && head.info >= 25) {
    return head;  // floats and reserved forms: ReadSimple reads or rejects them
  }
  RETURN_IF_ERROR(ReadArg(head.info, &head.arg));
  return head;
}

Result<std::string> Reader::ReadString(const Head& head) {
  if (head.info != kIndefinite) {
    // Checked before anything is copied or added to pos_, so a huge claimed length neither
    // allocates memory nor overflows the position.
    if (head.arg > Remaining()) return Malformed("unexpected end of data");
    std::string s(data_.substr(pos_, head.arg));
    pos_ += head.arg;
    return s;
  }
  std::string s;
  while (!PeekBreak()) {
    ASSIGN_OR_RETURN(Head chunk, ReadHead());
    // Chunks must have the string's own major type and a fixed length, so the recursive call below
    // goes just one level deep.
    if (chunk.major != head.major || chunk.info == kIndefinite) {
      return Malformed("bad chunk in indefinite-length string");
    }
    ASSIGN_OR_RETURN(std::string part, ReadString(chunk));
    s += part;
  }
  if (AtEnd()) return Malformed("unexpected end of data");
  ++pos_;  // the break
  return s;
}

Result<Value> Reader::ReadArray(const Head& head, int depth) {
  Value v;
  v.kind = Value::Kind::kArray;
  if (head.info != kIndefinite) {
    // Every item takes at least one byte, which bounds the reservation by the input size.
    if (head.arg > Remaining()) return Malformed("unexpected end of data");
    v.items.reserve(head.arg);
  }
  for (uint64_t k = 0; head.info == kIndefinite ? !PeekBreak() : k < head.arg; ++k) {
    // The added depth is what bounds recursion through nested containers.
    ASSIGN_OR_RETURN(Value item, Item(depth + 1));
    v.items.push_back(std::move(item));
  }
  if (head.info == kIndefinite) {
    if (AtEnd()) return Malformed("unexpected end of data");
    ++pos_;
  }
  return v;
}

Result<Value> Reader::ReadMap(const Head& head, int depth) {
  Value v;
  v.kind = Value::Kind::kMap;
  if (head.info != kIndefinite) {
    // An entry takes at least two bytes, one each for key and value. Halving the remaining size
    // avoids doubling `arg`, which could wrap: 2^63 doubled is 0.
    if (head.arg > Remaining() / 2) return Malformed("unexpected end of data");
    v.entries.reserve(head.arg);
  }
  for (uint64_t k = 0; head.info == kIndefinite ? !PeekBreak() : k < head.arg; ++k) {
    ASSIGN_OR_RETURN(Value key, Item(depth + 1));
    // In a map of open length, a break straight after a key is read here as an item and fails, so
    // a key without a value is rejected.
    ASSIGN_OR_RETURN(Value val, Item(depth + 1));
    // Entries keep their input order and duplicates, which lets the caller detect a repeated key.
    v.entries.emplace_back(std::move(key), std::move(val));
  }
  if (head.info == kIndefinite) {
    if (AtEnd()) return Malformed("unexpected end of data");
    ++pos_;
  }
  return v;
}

Result<Value> Reader::ReadSimple(const Head& head) {
  switch (head.info) {
    case 20:
    case 21:
      return Value::Bool(head.info == 21);
    case 22:
      return Value::Null();
    case 23: {
      Value v;
      v.kind = Value::Kind::kUndefined;
      return v;
    }
    case 25: {
      uint64_t bits = 0;
      RETURN_IF_ERROR(ReadArg(head.info, &bits));
      return Value::Float(HalfToDouble(static_cast<uint16_t>(bits)));
    }
    case 26: {
      uint64_t bits = 0;
      RETURN_IF_ERROR(ReadArg(head.info, &bits));
      const auto bits32 = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &bits32, sizeof f);
      return Value::Float(f);
    }
    case 27: {
      uint64_t bits = 0;
      RETURN_IF_ERROR(ReadArg(head.info, &bits));
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value::Float(d);
    }
    case 28:
    case 29:
    case 30:
      return Malformed("reserved additional information");
    // Covers information 0 to 19 and 24; for 24 ReadHead has already taken the byte that follows.
    default:
      return Malformed("unsupported simple value");
  }
}

Result<Value> Reader::Item(int depth) {
  // The outermost item has depth 0, and depth kMaxDepth itself is still allowed.
  if (depth > kMaxDepth) return Malformed("nesting too deep");
  ASSIGN_OR_RETURN(Head head, ReadHead());
  switch (head.major) {
    case kMajorUint:
      return Value::Uint(head.arg);
    case kMajorNegative: {
      Value v;
      v.kind = Value::Kind::kNegative;
      // Stands for -1 - arg, so 0 means -1. It is kept unsigned because the range reaches -2^64,
      // which int64_t cannot hold.
      v.arg = head.arg;
      return v;
    }
    case kMajorBytes:
    case kMajorText: {
      ASSIGN_OR_RETURN(std::string s, ReadString(head));
      if (head.major == kMajorBytes) return Value::Bytes(std::move(s));
      // Runs on the joined text, so a character may be split between two chunks.
      if (!ValidUTF8(s)) return Malformed("text string is not UTF-8");
      return Value::Text(std::move(s));
    }
    case kMajorArray:
      return ReadArray(head, depth);
    case kMajorMap:
      return ReadMap(head, depth);
    case kMajorTag:
      // A tag counts as a level, so a long run of tags hits the depth limit too.
      return Item(depth + 1);  // the tag number is dropped
    default:
      return ReadSimple(head);
  }
}

// Encoding.

void PutHead(std::string* out, int major, uint64_t arg) {
  // Picks the shortest head that holds `arg`: 23 fits in the first byte, 24 needs one more, and a
  // byte string of length 500 starts 59 01 f4.
  const auto ib = static_cast<uint8_t>(major << 5);
  int bytes;
  if (arg < 24) {
    out->push_back(static_cast<char>(ib | arg));
    return;
  } else if (arg <= 0xff) {
    out->push_back(static_cast<char>(ib | 24)), bytes = 1;
  } else if (arg <= 0xffff) {
    out->push_back(static_cast<char>(ib | 25)), bytes = 2;
  } else if (arg <= 0xffffffff) {
    out->push_back(static_cast<char>(ib | 26)), bytes = 4;
  } else {
    out->push_back(static_cast<char>(ib | 27)), bytes = 8;
  }
  for (int k = bytes - 1; k >= 0; --k) out->push_back(static_cast<char>(arg >> (8 * k)));
}

void Put(std::string* out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kUint:
      return PutHead(out, kMajorUint, v.arg);
    case Value::Kind::kNegative:
      return PutHead(out, kMajorNegative, v.arg);
    case Value::Kind::kBytes:
    case Value::Kind::kText:
      PutHead(out, v.kind == Value::Kind::kBytes ? kMajorBytes : kMajorText, v.str.size());
      out->append(v.str);
      return;
    case Value::Kind::kArray:
      PutHead(out, kMajorArray, v.items.size());
      for (const Value& item : v.items) Put(out, item);
      return;
    case Value::Kind::kMap: {
      std::vector<std::pair<std::string, std::string>> encoded;
      for (const auto& [key, val] : v.entries) encoded.emplace_back(Encode(key), Encode(val));
      // Sorts by the encoded bytes of the key, then of the value. The length is part of the head,
      // so short texts come first: "z" (61 7a) stands before "aa" (62 61 61).
      std::sort(encoded.begin(), encoded.end());
      PutHead(out, kMajorMap, encoded.size());
      for (const auto& [key, val] : encoded) out->append(key).append(val);
      return;
    }
    case Value::Kind::kBool:
      // These are major 7 with information 20 and 21, the values ReadSimple turns back into false
      // and true.
      out->push_back(static_cast<char>(v.boolean ? 0xf5 : 0xf4));
      return;
    case Value::Kind::kNull:
      out->push_back(static_cast<char>(0xf6));
      return;
    case Value::Kind::kUndefined:
      out->push_back(static_cast<char>(0xf7));
      return;
    // Floats are written with 8 bytes whatever width they were read from, so decoding and encoding
    // again can change the bytes.
    case Value::Kind::kFloat: {
      uint64_t bits = 0;
      std::memcpy(&bits, &v.number, sizeof bits);
      out->push_back(static_cast<char>(0xfb));
      for (int k = 7; k >= 0; --k) out->push_back(static_cast<char>(bits >> (8 * k)));
      return;
    }
  }
}

}  // namespace

Value Value::Int(int64_t v) {
  Value out;
  if (v >= 0) {
    out.kind = Kind::kUint;
    out.arg = static_cast<uint64_t>(v);
  } else {
    out.kind = Kind::kNegative;
    // Adding 1 before negating keeps INT64_MIN in range: it becomes INT64_MAX. -1 is stored as 0
    // and -500 as 499.
    out.arg = static_cast<uint64_t>(-(v + 1));
  }
  return out;
}

Value Value::Uint(uint64_t v) {
  Value out;
  out.kind = Kind::kUint;
  out.arg = v;
  return out;
}

Value Value::Bytes(std::string b) {
  Value out;
  out.kind = Kind::kBytes;
  out.str = std::move(b);
  return out;
}

Value Value::Text(std::string t) {
  Value out;
  out.kind = Kind::kText;
  out.str = std::move(t);
  return out;
}

Value Value::Array(std::vector<Value> items) {
  Value out;
  out.kind = Kind::kArray;
  out.items = std::move(items);
  return out;
}

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  Value out;
  out.kind = Kind::kMap;
  out.entries = std::move(entries);
  return out;
}

Value Value::Bool(bool b) {
  Value out;
  out.kind = Kind::kBool;
  out.boolean = b;
  return out;
}

// Depends on a default-constructed Value being null, so the initial kind must stay that way.
Value Value::Null() { return Value(); }

Value Value::Float(double d) {
  Value out;
  out.kind = Kind::kFloat;
  out.number = d;
  return out;
}

// Returns false and leaves *out alone for other kinds and for integers outside int64_t. The
// largest accepted negative argument, INT64_MAX, gives INT64_MIN without overflow.
bool Value::ToInt64(int64_t* out) const {
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (kind == Kind::kUint && arg <= kMax) {
    *out = static_cast<int64_t>(arg);
    return true;
  }
  if (kind == Kind::kNegative && arg <= kMax) {
    *out = -static_cast<int64_t>(arg) - 1;
    return true;
  }
  return false;
}

Result<Value> Decode(std::string_view data) {
  Reader reader(data);
  ASSIGN_OR_RETURN(Value v, reader.Item(0));
  // The input must be exactly one item, so data appended to a valid one is an error and is not
  // ignored.
  if (!reader.AtEnd()) return Malformed("trailing bytes after the item");
  return v;
}

std::string Encode(const Value& v) {
  std::string out;
  Put(&out, v);
  return out;
}

}  // namespace cobble::tunneladdr::cbor
