// The lenient JSON mapping between plain records and compact JSON text.
//
// A record declares its fields once, in declaration order, next to its definition: either as
// a function found by argument-dependent lookup in the record's own namespace,
//
//   struct desktopAccount { std::string BaseURL; };
//   constexpr auto JSONFields(const desktopAccount*) {
//     return std::make_tuple(json::Field("base_url", &desktopAccount::BaseURL));
//   }
//
// or, from the global or the cobble namespace, as a specialisation of json::Fields<T> whose
// static constexpr `value` is such a tuple.
//
// Reading: a key matches a field by its exact name, else without regard to letter case; when
// several keys match one field the exact one wins. Unknown keys are ignored, absent keys leave
// fields as they were, and null leaves a field as it was except that it empties an optional,
// vector, map or raw value. A value of the wrong JSON type, an integer out of range or a
// fraction for an integer fails the whole decode.
//
// Writing: compact; fields in declaration order; map keys sorted; an empty vector or map is
// null (an engaged std::optional of an empty vector writes []); a field marked kOmitEmpty is
// left out when false, 0, "", an empty vector or map, nullopt or a null raw value (a Time, a
// record or a MarshalJSON type is never left out); Time is RFC 3339 text with fractional seconds
// as needed, the zero time included; strings are escaped as QuoteString does.
//
// Field types: std::string, bool, integers, double, float, Time, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, records, nlohmann::json (raw passthrough), and,
// for writing only, any type with `std::string MarshalJSON() const` returning valid JSON.
//
// Thread-safety: pure functions; Object is a plain value.
#ifndef COBBLE_BASE_JSON_H_
#define COBBLE_BASE_JSON_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble::json {

inline constexpr unsigned kOmitEmpty = 1;

template <class T, class M>
struct FieldSpec {
  const char* name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldSpec<T, M> Field(const char* name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// Specialise with `static constexpr auto value = std::make_tuple(json::Field(...), ...);`.
template <class T>
struct Fields {};

// The JSON string literal of `text`, quotes included: \" \\ \n \r \t; other control characters,
// '<', '>', '&', U+2028 and U+2029 as \u escapes; each byte of invalid UTF-8 as \ufffd; all
// other text as it is.
std::string QuoteString(std::string_view text);
void AppendString(std::string& out, std::string_view text);

// Parses one JSON document. Errors: "json: unexpected end of JSON input" for empty or truncated
// input, "json: syntax error at offset N: ..." (N bytes read) for malformed input or trailing
// garbage, "json: exceeded max depth" past 10000 nested arrays and objects. Error texts never
// quote the input.
Result<nlohmann::json> Parse(std::string_view data);

namespace internal {

template <class T>
concept HasFieldsTrait = requires {
  Fields<T>::value;
};
template <class T>
concept HasFieldsFunction = requires(const T* p) {
  JSONFields(p);
};
template <class T>
concept Record = HasFieldsTrait<T> || HasFieldsFunction<T>;
template <class T>
concept Marshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <Record T>
constexpr auto FieldsOf() {
  if constexpr (HasFieldsTrait<T>) {
    return Fields<T>::value;
  } else {
    return JSONFields(static_cast<const T*>(nullptr));
  }
}

// Where a value sits, for error texts: field names from the top, map keys included.
struct Path {
  const Path* parent;
  std::string_view name;
};

Error TypeError(const nlohmann::json& j, const Path* path, const std::string& type);
Error TimeError(const Path* path, const Error& cause);
// The member of `object` for field `name`: the exact key, else the first key equal to it
// without regard to letter case; null when there is none.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name);
void AppendDouble(std::string& out, double f);
void AppendRaw(std::string& out, const nlohmann::json& j);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

template <class T>
Error Decode(const nlohmann::json& j, const Path* path, T& out);

template <class T>
Error DecodeInteger(const nlohmann::json& j, const Path* path, T& out) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (std::in_range<T>(u)) {
      out = static_cast<T>(u);
      return {};
    }
  } else if (j.is_number_integer()) {
    const auto i = j.get<int64_t>();
    if (std::in_range<T>(i)) {
      out = static_cast<T>(i);
      return {};
    }
  }
  return TypeError(j, path, TypeName<T>());
}

template <class T>
Error DecodeVector(const nlohmann::json& j, const Path* path, T& out) {
  if (!j.is_array()) return TypeError(j, path, TypeName<T>());
  T result(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (Error err = Decode(j[i], path, result[i])) return err;
  }
  out = std::move(result);
  return {};
}

template <class T>
Error DecodeMap(const nlohmann::json& j, const Path* path, T& out) {
  if (!j.is_object()) return TypeError(j, path, TypeName<T>());
  for (const auto& [key, value] : j.items()) {
    const Path here{path, key};
    typename T::mapped_type element{};
    if (Error err = Decode(value, &here, element)) return err;
    out[key] = std::move(element);
  }
  return {};
}

template <class T, class M>
Error DecodeField(const nlohmann::json& object, const Path* path, const FieldSpec<T, M>& field,
                  T& out) {
  const nlohmann::json* value = FindKey(object, field.name);
  if (value == nullptr) return {};
  const Path here{path, field.name};
  return Decode(*value, &here, out.*field.member);
}

template <class T>
Error DecodeRecord(const nlohmann::json& j, const Path* path, T& out) {
  if (!j.is_object()) return TypeError(j, path, "object");
  Error err;
  std::apply(
      [&](const auto&... field) { (void)(((err = DecodeField(j, path, field, out)).ok() && ...)); },
      FieldsOf<T>());
  return err;
}

template <class T>
Error Decode(const nlohmann::json& j, const Path* path, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return Decode(j, path, *out);
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(j, path, "string");
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(j, path, "bool");
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger(j, path, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError(j, path, TypeName<T>());
      out = j.get<T>();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return TypeError(j, path, "time");
      Result<Time> t = Time::ParseRFC3339(j.get_ref<const std::string&>());
      if (!t.ok()) return TimeError(path, t.err());
      out = *t;
    } else if constexpr (IsVector<T>::value) {
      return DecodeVector(j, path, out);
    } else if constexpr (IsMap<T>::value) {
      return DecodeMap(j, path, out);
    } else if constexpr (Record<T>) {
      return DecodeRecord(j, path, out);
    } else {
      static_assert(sizeof(T) == 0, "json: field type cannot be read from JSON");
    }
    return {};
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (Marshaler<T> || Record<T> || std::is_same_v<T, Time>) {
    return false;
  } else if constexpr (std::is_pointer_v<T> && Text<T>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (Text<T>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class T>
void Encode(std::string& out, const T& v);

template <class T>
void EncodeSequence(std::string& out, const T& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    Encode(out, static_cast<const typename T::value_type&>(v[i]));
  }
  out += ']';
}

template <class T>
void EncodeMap(std::string& out, const T& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {  // std::map iterates in sorted byte order
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    Encode(out, value);
  }
  out += '}';
}

template <class V>
void EncodeMember(std::string& out, bool& first, std::string_view key, const V& value,
                  unsigned flags) {
  if ((flags & kOmitEmpty) != 0 && IsEmpty(value)) return;
  if (!first) out += ',';
  first = false;
  AppendString(out, key);
  out += ':';
  Encode(out, value);
}

template <class T>
void EncodeRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (EncodeMember(out, first, field.name, v.*field.member, field.flags), ...);
      },
      FieldsOf<T>());
  out += '}';
}

template <class T>
void Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    AppendRaw(out, v);
  } else if constexpr (Marshaler<T>) {
    out += v.MarshalJSON();
  } else if constexpr (std::is_pointer_v<T> && Text<T>) {
    if (v == nullptr) {
      out += "null";
    } else {
      AppendString(out, v);
    }
  } else if constexpr (Text<T>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendString(out, v.RFC3339Nano());
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out += "null";
    } else if constexpr (IsVector<typename T::value_type>::value) {
      if (v->empty()) {
        out += "[]";
      } else {
        Encode(out, *v);
      }
    } else {
      Encode(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    EncodeSequence(out, v);
  } else if constexpr (IsMap<T>::value) {
    EncodeMap(out, v);
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "json: type cannot be written as JSON");
  }
}

}  // namespace internal

// Decodes `data` into `out`. On failure returns the error (see Parse, and for a value of the
// wrong type "json: cannot unmarshal number into field \"accounts.base_url\" of type string")
// and leaves `out` unchanged. REQUIRES: T is copyable.
template <class T>
Error Unmarshal(std::string_view data, T& out) {
  ASSIGN_OR_RETURN(nlohmann::json doc, Parse(data));
  T decoded = out;
  RETURN_IF_ERROR(internal::Decode(doc, nullptr, decoded));
  out = std::move(decoded);
  return {};
}

// The compact JSON text of `v`; never fails. A non-finite double, which JSON cannot express,
// is written as null.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  internal::Encode(out, v);
  return out;
}

// An object written member by member, keys in the order added, for ad-hoc messages:
//
//   json::Marshal(json::Object().Add("op", "dial").Add("port", port, json::kOmitEmpty))
//   -> {"op":"dial","port":22}
//
// Values are anything Marshal takes. Keys are not checked for duplicates.
class Object {
 public:
  template <class V>
  Object& Add(std::string_view key, const V& value, unsigned flags = 0) {
    internal::EncodeMember(body_, empty_, key, value, flags);
    return *this;
  }
  std::string MarshalJSON() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
  bool empty_ = true;
};

}  // namespace cobble::json

#endif  // COBBLE_BASE_JSON_H_
