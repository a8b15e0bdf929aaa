#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/record/record.hpp"
#include "platform/time/time.hpp"

namespace velk::json {

/// The outcome of an encoding: when `error` is set, `text` is unusable.
struct EncodeResult {
  std::string text;
  error::Error error;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

/// Writes one value of any supported type: bool, integers, strings, Time, optional, nullptr, vector,
/// map with string keys, and records that describe their fields (one member per field, embedded records
/// flattened, nested records as objects).
template <typename T>
void WriteValue(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
    if (value == nullptr) {
      w.Null();
    } else {
      w.String(value);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(value));
  } else if constexpr (std::is_same_v<T, time::Time>) {
    w.Timestamp(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.has_value()) {
      WriteValue(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& element : value) WriteValue(w, element);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, element] : value) {
      w.Key(key);
      WriteValue(w, element);
    }
    w.EndObject();
  } else if constexpr (record::Described<T>) {
    w.BeginObject();
    // Field names are identifiers of the record's description: nothing in them needs escaping.
    record::ForEachField(value, [&w](std::string_view name, unsigned, const auto& member) {
      w.FieldKey(name);
      WriteValue(w, member);
    });
    w.EndObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type");
  }
}

/// True when `value` can be encoded: every time in it has a year within 0..9999, the only way an encoding fails.
/// Checked before a streamed document's first byte leaves.
template <typename T>
bool IsEncodable(const T& value) {
  if constexpr (std::is_same_v<T, time::Time>) {
    return IsWritableTime(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    return !value.has_value() || IsEncodable(*value);
  } else if constexpr (detail::IsVector<T>::value) {
    for (const auto& element : value)
      if (!IsEncodable(element)) return false;
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    for (const auto& [key, element] : value)
      if (!IsEncodable(element)) return false;
    return true;
  } else if constexpr (record::Described<T>) {
    bool ok = true;
    record::ForEachField(value, [&ok](std::string_view, unsigned, const auto& member) {
      if (ok) ok = IsEncodable(member);
    });
    return ok;
  } else {
    return true;
  }
}

namespace detail {
template <typename T>
EncodeResult EncodeWith(bool indented, const T& value, std::string buffer) {
  Writer w(indented, std::move(buffer));
  WriteValue(w, value);
  EncodeResult result;
  result.error = w.Failure();
  result.text = w.TakeText();
  return result;
}
}  // namespace detail

/// Encodes `value` compactly, with '<', '>' and '&' escaped.
template <typename T>
[[nodiscard]] EncodeResult Encode(const T& value, std::string buffer = {}) {
  return detail::EncodeWith(false, value, std::move(buffer));
}

/// Encodes `value` as Indent(Encode(value).text) reads, written in one pass without the compact copy; the text
/// is written into `buffer` (emptied first), whose capacity a caller may reuse.
template <typename T>
[[nodiscard]] EncodeResult EncodeIndented(const T& value, std::string buffer = {}) {
  return detail::EncodeWith(true, value, std::move(buffer));
}

/// Re-indents compact JSON: a line feed and one space per level after each opening bracket of a non-empty
/// object or list and after each comma, one space after each colon, closing brackets of non-empty
/// containers on their own line; empty containers stay "{}" and "[]"; trailing white space is kept.
[[nodiscard]] std::string Indent(std::string_view compact);

}  // namespace velk::json
