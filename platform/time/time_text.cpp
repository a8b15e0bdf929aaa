#include "platform/time/time_text.hpp"

#include <charconv>
#include <cstdlib>

namespace velk::time {

namespace {

// Appends `value` in decimal, zero-padded to `width` characters the way printf's "%0*lld" does (a minus sign
// counts towards the width).
void AppendPadded(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    --width;
    value = -value;
  }
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

// Appends ".fff…" with `width` digits of `value`; `trim` drops trailing zeros and writes nothing for zero.
void AppendFraction(std::string& out, std::int32_t value, int width, bool trim) {
  if (trim && value == 0) return;
  out += '.';
  const std::size_t start = out.size();
  AppendPadded(out, value, width);
  if (trim)
    while (out.size() > start && out.back() == '0') out.pop_back();
}

void AppendClock(std::string& out, const CivilTime& c) {
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

void AppendDate(std::string& out, const CivilTime& c, char separator) {
  AppendPadded(out, c.year, 4);
  out += separator;
  AppendPadded(out, c.month, 2);
  out += separator;
  AppendPadded(out, c.day, 2);
}

}  // namespace

void AppendRfc3339(std::string& out, const Time& t, Rfc3339Fraction fraction) {
  const CivilTime c = t.Civil();
  AppendDate(out, c, '-');
  out += 'T';
  AppendClock(out, c);
  if (fraction == Rfc3339Fraction::kTrimmedNanos) AppendFraction(out, c.nanos, 9, true);
  if (t.OffsetSeconds() == 0) {
    out += 'Z';
    return;
  }
  const std::int32_t minutes = t.OffsetSeconds() / 60;
  out += minutes < 0 ? '-' : '+';
  const int magnitude = std::abs(minutes);
  AppendPadded(out, magnitude / 60, 2);
  out += ':';
  AppendPadded(out, magnitude % 60, 2);
}

void AppendSqlDateTime(std::string& out, const CivilTime& civil, SqlFraction fraction) {
  AppendDate(out, civil, '-');
  out += ' ';
  AppendClock(out, civil);
  if (fraction != SqlFraction::kNone)
    AppendFraction(out, civil.nanos / 1000, 6, fraction == SqlFraction::kTrimmedMicros);
}

void AppendLogStamp(std::string& out, const CivilTime& civil, bool date, bool clock) {
  if (date) {
    AppendDate(out, civil, '/');
    out += ' ';
  }
  if (clock) {
    AppendClock(out, civil);
    out += ' ';
  }
}

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  const CivilTime c = Time::FromUnix(unix_seconds, 0, 0).Civil();
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += kShortDayNames[weekday];
  out += ", ";
  AppendPadded(out, c.day, 2);
  out += ' ';
  out += kShortMonthNames[static_cast<std::size_t>(c.month - 1)];
  out += ' ';
  AppendPadded(out, c.year, 4);
  out += ' ';
  AppendClock(out, c);
  out += " GMT";
  return out;
}

}  // namespace velk::time
