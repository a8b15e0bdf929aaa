#include "platform/time/time.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <ctime>

namespace velk::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int32_t ZoneOffset(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

// localtime_r takes a process-wide lock: with many threads reading time columns it serialises them. Offsets only
// change at zone transitions, months apart, so each thread remembers the offset of 15-minute spans that hold none
// (same offset at both ends). The zone's identity is part of the key, so a changed TZ is never served stale.
constexpr std::int64_t kSpanSeconds = 900;

struct OffsetSpan {
  std::int64_t span = INT64_MIN;
  long zone = 0;
  const char* zone_name = nullptr;
  std::int32_t offset = 0;
};

std::int32_t LocalOffset(std::int64_t unix_seconds) {
  thread_local std::array<OffsetSpan, 64> spans;
  const std::int64_t span = FloorDiv(unix_seconds, kSpanSeconds);
  OffsetSpan& entry = spans[static_cast<std::size_t>(span) % spans.size()];
  if (entry.span == span && entry.zone == ::timezone && entry.zone_name == ::tzname[0]) return entry.offset;
  const std::int32_t first = ZoneOffset(span * kSpanSeconds);
  const std::int32_t last = ZoneOffset(span * kSpanSeconds + kSpanSeconds - 1);
  if (first != last) return ZoneOffset(unix_seconds);  // a transition inside: ask every time
  entry = OffsetSpan{span, ::timezone, ::tzname[0], first};
  return first;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Howard Hinnant's days_from_civil, valid for every year that fits.
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalFromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

Time Time::FromUnix(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time t;
  t.seconds_ = unix_seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::LocalFromUnix(std::int64_t unix_seconds, std::int32_t nanos) {
  return FromUnix(unix_seconds, nanos, LocalOffset(unix_seconds));
}

std::optional<Time> Time::FromLocalCivil(const CivilTime& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.second < 0 || c.second > 60 || c.nanos < 0 || c.nanos > 999'999'999)
    return std::nullopt;
  const std::int64_t wall =
      DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  // Guess with the offset at the wall time read as UTC, then correct once: this lands on the right
  // side of a zone transition the way mktime does for an unambiguous time.
  std::int32_t offset = LocalOffset(wall);
  std::int64_t unix_seconds = wall - offset;
  std::int32_t corrected = LocalOffset(unix_seconds);
  if (corrected != offset) unix_seconds = wall - corrected;
  return LocalFromUnix(unix_seconds, c.nanos);
}

Time Time::InLocal() const { return LocalFromUnix(seconds_, nanos_); }

CivilTime Time::Civil() const {
  const std::int64_t wall = seconds_ + offset_;
  const std::int64_t days = FloorDiv(wall, kSecondsPerDay);
  const std::int64_t rest = wall - days * kSecondsPerDay;
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanos = nanos_;
  return c;
}

}  // namespace velk::time
