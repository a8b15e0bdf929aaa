/*
 * Converts column values from the MySQL client library into Values: KindOf picks the target kind
 * from a column's metadata, FromText handles values in text form and FromMysqlTime those in binary
 * date form, both reporting bad input as a DbError.
 */
#include <optional>
#include <utility>

#include "platform/sql/value_conversion_detail.hpp"
#include "platform/time/time_text.hpp"

namespace velk::sql::detail {

Kind KindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // The same column type maps to either integer kind, by its UNSIGNED flag alone.
      return (field.flags & UNSIGNED_FLAG) != 0 ? Kind::kUnsigned : Kind::kSigned;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    default:
      // Decimals, floats and TIME land here too, so they keep the server's text.
      return Kind::kText;
  }
}

DbError FromText(Kind kind, std::string_view text, Value& out) {
  if (ReadText(kind, text, out)) return {};
  if (kind == Kind::kTime) return DbError::Make("invalid time string: " + std::string(text));
  return DbError::Make("invalid integer: " + std::string(text));
}

DbError FromMysqlTime(const MYSQL_TIME& t, Value& out) {
  // Must come before the conversion, which rejects month 0; a partly zero date such as 2024-00-00
  // still fails there.
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    out = Value(time::Time());
    return {};
  }
  time::CivilTime civil;
  civil.year = t.year;
  civil.month = static_cast<int>(t.month);
  civil.day = static_cast<int>(t.day);
  civil.hour = static_cast<int>(t.hour);
  civil.minute = static_cast<int>(t.minute);
  civil.second = static_cast<int>(t.second);
  // Microseconds to nanoseconds: 250000 becomes 250000000.
  civil.nanos = static_cast<std::int32_t>(t.second_part * 1000);
  const std::optional<time::Time> time = LocalTimeFromCivil(civil);
  if (!time) {
    std::string text = "invalid time: ";
    time::AppendSqlDateTime(text, civil, time::SqlFraction::kMicros);
    return DbError::Make(std::move(text));
  }
  out = Value(*time);
  return {};
}

}  // namespace velk::sql::detail
