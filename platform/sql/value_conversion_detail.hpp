#pragma once

// How column values become Values; the connection's internals behind platform/sql/connection.hpp.

#include <mysql.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/sql/db_error.hpp"
#include "platform/sql/value.hpp"

namespace velk::sql::detail {

/// How the values of a column are read.
enum class Kind { kSigned, kUnsigned, kTime, kText };

/// The kind of a result column: integers by their UNSIGNED flag, dates and times as Time, the rest as text.
Kind KindOf(const MYSQL_FIELD& field);

/// The decimal text of an integer column as an Int: digits with '-' only for a signed Int, no '+', no leading
/// spaces; the number ends at the first character that is not a digit. Beyond Int's range it fails.
template <class Int>
DbError IntegerFromText(std::string_view text, Value& out) {
  Int number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc{})
    return DbError::Make("invalid integer: " + std::string(text));
  out = Value(number);
  return {};
}

/// One column value in text form (the text protocol), converted by the column's kind.
DbError FromText(Kind kind, std::string_view text, Value& out);

/// A DATE, DATETIME or TIMESTAMP value of a prepared statement's result as a local wall-clock Time; all zero is the
/// zero Time.
DbError FromMysqlTime(const MYSQL_TIME& t, Value& out);

}  // namespace velk::sql::detail
