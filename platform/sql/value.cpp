#include "platform/sql/value.hpp"

#include <array>
#include <cstring>
#include <ctime>

#include "platform/time/time_text.hpp"

namespace velk::sql {

std::size_t ResultSet::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return kNoColumn;
}

namespace {

// The value of the digits at text[pos, pos + count); -1 when any is not a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const auto digit = static_cast<unsigned>(text[i] - '0');
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

// How one wall-clock hour of the local zone maps to instants, remembered when every second of it maps the same way
// (no zone transition touches it): a listing's times fall in few hours. The zone it was made in is kept with it, so
// that a tzset(3) to another zone (tests do that) does not serve a stale offset.
struct HourEntry {
  std::int64_t year = 0;
  int month_day_hour = -1;
  long zone = 0;
  const char* zone_name = nullptr;
  std::int64_t start = 0;  // the instant of the hour's first second
  std::int32_t offset = 0;
};

constexpr std::size_t kHourMemoSize = 64;
thread_local std::array<HourEntry, kHourMemoSize> hour_memo;

std::int32_t OffsetAt(std::int64_t unix_seconds) { return time::Time::LocalFromUnix(unix_seconds, 0).OffsetSeconds(); }

// The zone's offset when it is the same over the hour of instants from `first`, else nullopt. It is looked at once in
// every 15-minute span the hour touches: the zone look-ups already take such a span with equal ends as steady.
std::optional<std::int32_t> SteadyOffset(std::int64_t first) {
  const std::int32_t offset = OffsetAt(first);
  for (const std::int64_t later : {first + 900, first + 1800, first + 2700, first + 3599})
    if (OffsetAt(later) != offset) return std::nullopt;
  return offset;
}

// The hour's mapping as Time::FromLocalCivil makes it for each of its seconds: a first guess with the offset at the
// wall clock read as UTC, corrected once, the offset then taken at the result. False when a transition is near.
bool MapHour(std::int64_t hour_wall, HourEntry& entry) {
  const std::optional<std::int32_t> guess = SteadyOffset(hour_wall);
  if (!guess) return false;
  const std::optional<std::int32_t> corrected = SteadyOffset(hour_wall - *guess);
  if (!corrected) return false;
  if (*corrected == *guess) {
    entry.start = hour_wall - *guess;
    entry.offset = *guess;
    return true;
  }
  const std::optional<std::int32_t> shown = SteadyOffset(hour_wall - *corrected);
  if (!shown) return false;
  entry.start = hour_wall - *corrected;
  entry.offset = *shown;
  return true;
}

// LocalTimeFromCivil; `steady`, when set, gets the memo entry of the civil time's hour when no transition touches it
// (else it is left as it is).
std::optional<time::Time> FromCivil(const time::CivilTime& c, HourEntry* steady) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.second < 0 || c.second > 60 || c.nanos < 0 || c.nanos > 999'999'999)
    return std::nullopt;
  // A leap second's wall clock belongs to the next hour.
  if (c.second == 60) return time::Time::FromLocalCivil(c);
  const int month_day_hour = (c.month * 32 + c.day) * 24 + c.hour;
  const auto key = static_cast<std::uint64_t>(c.year) * 9973 + static_cast<std::uint64_t>(month_day_hour);
  HourEntry& entry = hour_memo[(key ^ (key >> 11)) % kHourMemoSize];
  const std::int32_t within = c.minute * 60 + c.second;
  if (entry.month_day_hour != month_day_hour || entry.year != c.year || entry.zone != ::timezone ||
      entry.zone_name != ::tzname[0]) {
    const std::int64_t hour_wall = time::DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600;
    HourEntry mapped{c.year, month_day_hour, ::timezone, ::tzname[0], 0, 0};
    if (!MapHour(hour_wall, mapped)) return time::Time::FromLocalCivil(c);
    entry = mapped;
  }
  if (steady != nullptr) *steady = entry;
  return time::Time::FromUnix(entry.start + within, c.nanos, entry.offset);
}

}  // namespace

std::optional<time::Time> LocalTimeFromCivil(const time::CivilTime& c) { return FromCivil(c, nullptr); }

namespace {

// The last text a thread read as a time, with its instant: a row's creation and update time are often the same text,
// read one after the other.
struct LastTime {
  char text[26];
  std::size_t size = 0;
  long zone = 0;
  const char* zone_name = nullptr;
  time::Time time;
};

// The date and hour ("YYYY-MM-DD hh") of the last time a thread read whose hour no zone transition touches, with the
// hour's mapping: the times of a result fall in few hours, and one of them needs only its minutes, seconds and
// fraction read.
struct LastHour {
  char prefix[13];
  bool known = false;
  HourEntry entry;
};

constexpr std::size_t kHourPrefix = 13;

// Two digits at text[pos]; -1 when either is not a digit.
int TwoDigits(const char* text) {
  const auto tens = static_cast<unsigned>(text[0] - '0');
  const auto ones = static_cast<unsigned>(text[1] - '0');
  if (tens > 9 || ones > 9) return -1;
  return static_cast<int>(tens * 10 + ones);
}

// The nanoseconds of the fraction text[20, n), or -1.
std::int32_t Fraction(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 19) return 0;
  if (text[19] != '.') return -1;
  const int digits = Digits(text, 20, n - 20);
  if (digits < 0) return -1;
  std::int32_t fraction = digits;
  for (std::size_t i = n - 20; i < 9; ++i) fraction *= 10;
  return fraction;
}

}  // namespace

bool ReadTime(std::string_view text, time::Time& out) {
  // YYYY-MM-DD, then " hh:mm:ss", then "." and one to six digits: every field at a fixed place.
  const std::size_t n = text.size();
  if (n != 10 && n != 19 && (n < 21 || n > 26)) return false;
  thread_local LastTime last;
  // A DATETIME's 19 bytes are compared inline; other lengths through the library.
  const bool same_text = n == last.size && (n == 19 ? std::memcmp(text.data(), last.text, 19) == 0
                                                    : std::memcmp(text.data(), last.text, n) == 0);
  if (same_text && last.zone == ::timezone && last.zone_name == ::tzname[0]) {
    out = last.time;
    return true;
  }
  const auto remember = [&](const time::Time& t) {
    out = t;
    std::memcpy(last.text, text.data(), n);
    last.size = n;
    last.zone = ::timezone;
    last.zone_name = ::tzname[0];
    last.time = t;
  };
  thread_local LastHour hour;
  if (n >= 19 && hour.known && std::memcmp(text.data(), hour.prefix, kHourPrefix) == 0 &&
      hour.entry.zone == ::timezone && hour.entry.zone_name == ::tzname[0]) {
    const int minute = TwoDigits(text.data() + 14);
    const int second = TwoDigits(text.data() + 17);
    const std::int32_t nanos = Fraction(text);
    // A leap second, like anything unusual, takes the long way.
    if (text[13] == ':' && text[16] == ':' && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
        nanos >= 0) {
      remember(time::Time::FromUnix(hour.entry.start + minute * 60 + second, nanos, hour.entry.offset));
      return true;
    }
  }
  const int year = Digits(text, 0, 4);
  static constexpr std::string_view kZero = "0000-00-00 00:00:00.000000";
  if (year == 0 && text == kZero.substr(0, n)) {
    out = time::Time();
    return true;
  }
  time::CivilTime civil;
  civil.month = Digits(text, 5, 2);
  civil.day = Digits(text, 8, 2);
  if (year < 0 || text[4] != '-' || civil.month < 0 || text[7] != '-' || civil.day < 0) return false;
  civil.year = year;
  if (n > 10) {
    civil.hour = Digits(text, 11, 2);
    civil.minute = Digits(text, 14, 2);
    civil.second = Digits(text, 17, 2);
    if (text[10] != ' ' || civil.hour < 0 || text[13] != ':' || civil.minute < 0 || text[16] != ':' || civil.second < 0)
      return false;
  }
  if (n > 19) {
    const std::int32_t fraction = Fraction(text);
    if (fraction < 0) return false;
    civil.nanos = fraction;
  }
  HourEntry steady;
  const std::optional<time::Time> time = FromCivil(civil, &steady);
  if (!time) return false;
  remember(*time);
  if (n >= 19 && steady.month_day_hour >= 0) {
    std::memcpy(hour.prefix, text.data(), kHourPrefix);
    hour.entry = steady;
    hour.known = true;
  }
  return true;
}

DbError ParseTime(std::string_view text, time::Time& out) {
  if (ReadTime(text, out)) return {};
  return DbError::Make("invalid time string: " + std::string(text));
}

std::string FormatTime(const time::Time& time) {
  if (time.IsZero()) return "0000-00-00";
  std::string out;
  time::AppendSqlDateTime(out, time.InLocal().Civil(), time::SqlFraction::kTrimmedMicros);
  return out;
}

}  // namespace velk::sql
