#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/time.hpp"

namespace velk::time {

/// English day names, Sunday first, as HTTP dates write them.
inline constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
/// English month names, January first, as HTTP dates write them.
inline constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// How much of the second an RFC 3339 stamp shows.
enum class Rfc3339Fraction {
  kNone,          ///< whole seconds
  kTrimmedNanos,  ///< ".f" to ".fffffffff" when the nanoseconds are not zero, trailing zeros dropped
};

/// Appends `t` in its zone as "2006-01-02T15:04:05", the fraction, then "Z" for UTC or "+01:00" (the offset in
/// whole minutes, a sub-minute remainder dropped).
void AppendRfc3339(std::string& out, const Time& t, Rfc3339Fraction fraction);

/// The most bytes WriteRfc3339 writes, whatever the time.
inline constexpr std::size_t kMaxRfc3339 = 64;

/// Writes what AppendRfc3339 appends at `p`, which has room for kMaxRfc3339 bytes; returns the end.
char* WriteRfc3339(char* p, const Time& t, Rfc3339Fraction fraction);

/// How much of the second a SQL DATETIME text shows.
enum class SqlFraction {
  kNone,           ///< whole seconds
  kMicros,         ///< always ".ffffff"
  kTrimmedMicros,  ///< ".f" to ".ffffff" when the microseconds are not zero, trailing zeros dropped
};

/// Appends the wall clock as "2006-01-02 15:04:05" and the fraction.
void AppendSqlDateTime(std::string& out, const CivilTime& civil, SqlFraction fraction);

/// Appends the stamp that opens a log line: "2006/01/02 " when `date`, then "15:04:05 " when `clock`.
void AppendLogStamp(std::string& out, const CivilTime& civil, bool date, bool clock);

/// An instant as an HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::int64_t unix_seconds);

}  // namespace velk::time
