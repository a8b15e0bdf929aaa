/*
 * Renders times as RFC 3339, SQL, log and HTTP date text. The writers each take a position and
 * return the new end, so calls chain through one buffer without bounds checks; the room must exist
 * beforehand. The appending functions build on the stack and copy once into the string.
 */
#include "platform/time/time_text.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/time/decimal.hpp"

namespace velk::time {

namespace {

// Room for every stamp these functions write, whatever fields a caller's civil time holds.
constexpr std::size_t kMaxStamp = 128;

// Writes ".fff…" with `width` digits of `value`; `trim` drops trailing zeros and writes nothing for zero.
char* WriteFraction(char* p, std::int32_t value, int width, bool trim) {
  if (trim && value == 0) return p;
  *p++ = '.';
  char* const start = p;
  p = WritePadded(p, value, width);
  // The padding zeros in front stay: 50000 at width 6 is written "050000" and trimmed to "05".
  if (trim)
    while (p > start && p[-1] == '0') --p;
  return p;
}

char* WriteClock(char* p, const CivilTime& c) {
  p = WritePadded(p, c.hour, 2);
  *p++ = ':';
  p = WritePadded(p, c.minute, 2);
  *p++ = ':';
  return WritePadded(p, c.second, 2);
}

char* WriteDate(char* p, const CivilTime& c, char separator) {
  // Four is a minimum width; a longer year is written whole and lengthens the stamp.
  p = WritePadded(p, c.year, 4);
  *p++ = separator;
  p = WritePadded(p, c.month, 2);
  *p++ = separator;
  return WritePadded(p, c.day, 2);
}

}  // namespace

// The caller supplies the room at `p`, and no terminating NUL is written.
char* WriteRfc3339(char* p, const Time& t, Rfc3339Fraction fraction) {
  const CivilTime c = t.Civil();
  p = WriteDate(p, c, '-');
  *p++ = 'T';
  p = WriteClock(p, c);
  if (fraction == Rfc3339Fraction::kTrimmedNanos) p = WriteFraction(p, c.nanos, 9, true);
  if (t.OffsetSeconds() == 0) {
    *p++ = 'Z';
    return p;
  }
  // Seconds of the offset are dropped. For -19800 this gives -330 minutes, and splitting the
  // magnitude yields "-05:30" with one sign.
  const std::int32_t minutes = t.OffsetSeconds() / 60;
  *p++ = minutes < 0 ? '-' : '+';
  const int magnitude = std::abs(minutes);
  p = WritePadded(p, magnitude / 60, 2);
  *p++ = ':';
  return WritePadded(p, magnitude % 60, 2);
}

void AppendRfc3339(std::string& out, const Time& t, Rfc3339Fraction fraction) {
  char text[kMaxStamp];
  out.append(text, WriteRfc3339(text, t, fraction));
}

void AppendSqlDateTime(std::string& out, const CivilTime& civil, SqlFraction fraction) {
  char text[kMaxStamp];
  char* p = WriteDate(text, civil, '-');
  *p++ = ' ';
  p = WriteClock(p, civil);
  // Division truncates, so 1999 nanos count as 1 microsecond and never round up into the seconds.
  if (fraction != SqlFraction::kNone)
    p = WriteFraction(p, civil.nanos / 1000, 6, fraction == SqlFraction::kTrimmedMicros);
  out.append(text, p);
}

void AppendLogStamp(std::string& out, const CivilTime& civil, bool date, bool clock) {
  char text[kMaxStamp];
  char* p = text;
  if (date) {
    p = WriteDate(p, civil, '/');
    *p++ = ' ';
  }
  if (clock) {
    p = WriteClock(p, civil);
    *p++ = ' ';
  }
  out.append(text, p);
}

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  // Offset 0 makes Civil return UTC fields, which the GMT suffix requires.
  const CivilTime c = Time::FromUnix(unix_seconds, 0, 0).Civil();
  // Rounds down for instants before 1970: -1 belongs to day -1, where plain division would give 0.
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  // Adding 11 keeps the index non-negative: day 0 gives 4, day -1 gives 3.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char text[kMaxStamp];
  char* p = text;
  const auto put = [&p](std::string_view part) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  };
  put(kShortDayNames[weekday]);
  put(", ");
  p = WritePadded(p, c.day, 2);
  *p++ = ' ';
  put(kShortMonthNames[static_cast<std::size_t>(c.month - 1)]);
  *p++ = ' ';
  p = WritePadded(p, c.year, 4);
  *p++ = ' ';
  p = WriteClock(p, c);
  put(" GMT");
  return std::string(text, p);
}

}  // namespace velk::time
