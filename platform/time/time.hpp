#pragma once

#include <cstdint>
#include <optional>

namespace velk::time {

/// Wall-clock fields of a point in time in some zone.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  ///< 1..12
  int day = 1;    ///< 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

/// An instant with nanosecond precision, together with the UTC offset of the zone it is shown in.
/// The default value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  /// Seconds from 1970-01-01 to 0001-01-01, both UTC.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;

  /// The current instant, shown in the process's local zone.
  static Time Now();
  /// The instant at `unix_seconds` + `nanos`, shown with the given offset (seconds east of UTC).
  static Time FromUnix(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset_seconds);
  /// The instant at `unix_seconds` + `nanos`, shown in the process's local zone.
  static Time LocalFromUnix(std::int64_t unix_seconds, std::int32_t nanos);
  /// The instant whose wall clock in the process's local zone reads `civil`; nullopt when the
  /// fields are out of range.
  static std::optional<Time> FromLocalCivil(const CivilTime& civil);

  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  /// True for the zero time, whatever zone it is shown in.
  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  /// The same instant shown in the process's local zone.
  Time InLocal() const;
  /// Wall-clock fields in the zone the time is shown in.
  CivilTime Civil() const;

  /// Same instant and same zone offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

/// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

}  // namespace velk::time
