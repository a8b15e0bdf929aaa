#pragma once

// How column values become Values; the connection's internals behind platform/sql/connection.hpp.

#include <mysql.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/sql/db_error.hpp"
#include "platform/sql/value.hpp"

namespace velk::sql::detail {

/// How the values of a column are read.
enum class Kind { kSigned, kUnsigned, kTime, kText };

/// The kind of a result column: integers by their UNSIGNED flag, dates and times as Time, the rest as text.
Kind KindOf(const MYSQL_FIELD& field);

/// The decimal text of an integer column as an Int: digits with '-' only for a signed Int, no '+', no leading
/// spaces; the number ends at the first character that is not a digit. Beyond Int's range it fails: false, `out`
/// untouched.
template <class Int>
bool ReadInteger(std::string_view text, Value& out) {
  // Up to 18 digits cannot overflow either Int: those are read by hand, longer ones by the library.
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = std::is_signed_v<Int> && p != end && *p == '-';
  const char* const digits = p + (negative ? 1 : 0);
  std::uint64_t number = 0;
  for (p = digits; p != end && p - digits < 18; ++p) {
    const auto digit = static_cast<unsigned>(*p - '0');
    if (digit > 9) break;
    number = number * 10 + digit;
  }
  if (p != digits && (p == end || static_cast<unsigned>(*p - '0') > 9)) {
    out.Set(negative ? static_cast<Int>(-static_cast<std::int64_t>(number)) : static_cast<Int>(number));
    return true;
  }
  Int parsed = 0;
  if (std::from_chars(text.data(), end, parsed).ec != std::errc{}) return false;
  out.Set(parsed);
  return true;
}

/// ReadInteger with the error "invalid integer: <text>".
template <class Int>
DbError IntegerFromText(std::string_view text, Value& out) {
  if (ReadInteger<Int>(text, out)) return {};
  return DbError::Make("invalid integer: " + std::string(text));
}

/// FromText without the error: false, `out` untouched, where FromText fails. A row's values are read this way; only
/// a failure makes its error.
inline bool ReadText(Kind kind, std::string_view text, Value& out) {
  switch (kind) {
    case Kind::kSigned:
      return ReadInteger<std::int64_t>(text, out);
    case Kind::kUnsigned:
      return ReadInteger<std::uint64_t>(text, out);
    case Kind::kTime: {
      time::Time t;
      if (!ReadTime(text, t)) return false;
      out.Set(t);
      return true;
    }
    case Kind::kText:
      break;
  }
  out.SetText(text);
  return true;
}

/// One column value in text form (the text protocol), converted by the column's kind.
DbError FromText(Kind kind, std::string_view text, Value& out);

/// A DATE, DATETIME or TIMESTAMP value of a prepared statement's result as a local wall-clock Time; all zero is the
/// zero Time.
DbError FromMysqlTime(const MYSQL_TIME& t, Value& out);

}  // namespace velk::sql::detail
