#include "platform/sql/value.hpp"

#include <array>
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

// Reads `count` digits at `pos`; false when any is not a digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// One remembered conversion. The zone it was made in is kept with it, so that a tzset(3) to another zone (tests do
// that) does not serve a stale offset.
struct MemoEntry {
  bool used = false;
  time::CivilTime civil;
  long zone = 0;
  const char* zone_name = nullptr;
  std::int64_t unix_seconds = 0;
  std::int32_t offset = 0;
};

constexpr std::size_t kMemoSize = 64;
thread_local std::array<MemoEntry, kMemoSize> memo;

bool SameFields(const time::CivilTime& a, const time::CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

}  // namespace

std::optional<time::Time> LocalTimeFromCivil(const time::CivilTime& civil) {
  // The fraction does not move the instant's second or its offset; FromLocalCivil checks its range the same way.
  if (civil.nanos < 0 || civil.nanos > 999'999'999) return std::nullopt;
  const auto wall = static_cast<std::uint64_t>(((civil.year * 13 + civil.month) * 32 + civil.day) * 86400 +
                                               civil.hour * 3600 + civil.minute * 60 + civil.second);
  MemoEntry& entry = memo[(wall ^ (wall >> 17)) % kMemoSize];
  if (entry.used && SameFields(entry.civil, civil) && entry.zone == ::timezone && entry.zone_name == ::tzname[0])
    return time::Time::FromUnix(entry.unix_seconds, civil.nanos, entry.offset);

  time::CivilTime whole = civil;
  whole.nanos = 0;
  const std::optional<time::Time> time = time::Time::FromLocalCivil(whole);
  if (!time) return std::nullopt;
  entry = MemoEntry{true, whole, ::timezone, ::tzname[0], time->UnixSeconds(), time->OffsetSeconds()};
  return time::Time::FromUnix(time->UnixSeconds(), civil.nanos, time->OffsetSeconds());
}

DbError ParseTime(std::string_view text, time::Time& out) {
  const auto invalid = [&] { return DbError::Make("invalid time string: " + std::string(text)); };
  const std::size_t n = text.size();
  if (n != 10 && n != 19 && (n < 21 || n > 26)) return invalid();
  static constexpr std::string_view kZero = "0000-00-00 00:00:00.000000";
  if (text == kZero.substr(0, n)) {
    out = time::Time();
    return {};
  }
  time::CivilTime civil;
  int year = 0;
  if (!Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, civil.month) || text[7] != '-' ||
      !Digits(text, 8, 2, civil.day))
    return invalid();
  civil.year = year;
  if (n > 10) {
    if (text[10] != ' ' || !Digits(text, 11, 2, civil.hour) || text[13] != ':' || !Digits(text, 14, 2, civil.minute) ||
        text[16] != ':' || !Digits(text, 17, 2, civil.second))
      return invalid();
  }
  if (n > 19) {
    if (text[19] != '.') return invalid();
    int fraction = 0;
    if (!Digits(text, 20, n - 20, fraction)) return invalid();
    for (std::size_t i = n - 20; i < 9; ++i) fraction *= 10;
    civil.nanos = fraction;
  }
  const std::optional<time::Time> time = LocalTimeFromCivil(civil);
  if (!time) return invalid();
  out = *time;
  return {};
}

std::string FormatTime(const time::Time& time) {
  if (time.IsZero()) return "0000-00-00";
  std::string out;
  time::AppendSqlDateTime(out, time.InLocal().Civil(), time::SqlFraction::kTrimmedMicros);
  return out;
}

}  // namespace velk::sql
