/*
 * Checks three writers that append time text to a string: RFC 3339 from an instant with an offset,
 * SQL date-time from civil fields, and the log stamp. The first two run as tables with literal
 * expected text. The RFC 3339 cases share one instant and vary only its nanoseconds, offset and
 * fraction mode.
 */
#include "platform/time/time_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk {
namespace {

// 2006-01-02 15:04:05 UTC.
constexpr std::int64_t kInstant = 1136214245;

struct Rfc3339Case {
  const char* name;
  std::int32_t nanos;
  // Seconds east of UTC, which also shift the printed clock: -9000 is 2 h 30 min west, turning
  // 15:04:05 into 12:34:05.
  std::int32_t offset;
  time::Rfc3339Fraction fraction;
  const char* text;

  friend std::ostream& operator<<(std::ostream& os, const Rfc3339Case& c) { return os << c.name; }
};

class Rfc3339Text : public ::testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339Text, Writes) {
  const Rfc3339Case& c = GetParam();
  // Starts with text already in place, so a writer that replaced the string instead of appending
  // would fail.
  std::string out = "<";
  time::AppendRfc3339(out, time::Time::FromUnix(kInstant, c.nanos, c.offset), c.fraction);
  EXPECT_EQ(out, std::string("<") + c.text);
}

// An offset of 3630 s moves the clock by its full 1:00:30, to 16:04:35, but the suffix shows only
// hours and minutes. Trimming removes trailing zeros and keeps leading ones: 500'000'000 becomes
// ".5" and 1 becomes ".000000001".
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Text,
    ::testing::Values(
        Rfc3339Case{"utc", 0, 0, time::Rfc3339Fraction::kNone, "2006-01-02T15:04:05Z"},
        Rfc3339Case{"east", 0, 3600, time::Rfc3339Fraction::kNone, "2006-01-02T16:04:05+01:00"},
        Rfc3339Case{"west_half_hour", 0, -9000, time::Rfc3339Fraction::kNone, "2006-01-02T12:34:05-02:30"},
        Rfc3339Case{"sub_minute_dropped", 0, 3630, time::Rfc3339Fraction::kNone, "2006-01-02T16:04:35+01:00"},
        Rfc3339Case{"fraction_hidden", 500'000'000, 0, time::Rfc3339Fraction::kNone, "2006-01-02T15:04:05Z"},
        Rfc3339Case{"fraction_trimmed", 500'000'000, 0, time::Rfc3339Fraction::kTrimmedNanos, "2006-01-02T15:04:05.5Z"},
        Rfc3339Case{"one_nano", 1, 0, time::Rfc3339Fraction::kTrimmedNanos, "2006-01-02T15:04:05.000000001Z"},
        Rfc3339Case{"no_fraction", 0, 0, time::Rfc3339Fraction::kTrimmedNanos, "2006-01-02T15:04:05Z"}),
    velk::testing::CaseName());

struct SqlCase {
  const char* name;
  // Year, month, day, hour, minute, second and nanoseconds, in that order.
  time::CivilTime civil;
  time::SqlFraction fraction;
  const char* text;

  friend std::ostream& operator<<(std::ostream& os, const SqlCase& c) { return os << c.name; }
};

class SqlDateTimeText : public ::testing::TestWithParam<SqlCase> {};

TEST_P(SqlDateTimeText, Writes) {
  std::string out;
  time::AppendSqlDateTime(out, GetParam().civil, GetParam().fraction);
  EXPECT_EQ(out, GetParam().text);
}

// Nanoseconds are cut to micros, not rounded: 120'000'999 gives 120000, trimmed to ".12", and 999
// gives 0, which drops the point as well. The year takes four characters including a minus sign,
// so -5 is "-005". Month and day zero are written as they are, not rejected or normalised.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlDateTimeText,
    ::testing::Values(
        SqlCase{"seconds", {2006, 1, 2, 15, 4, 5, 123'456'789}, time::SqlFraction::kNone, "2006-01-02 15:04:05"},
        SqlCase{
            "micros", {2006, 1, 2, 15, 4, 5, 120'000'000}, time::SqlFraction::kMicros, "2006-01-02 15:04:05.120000"},
        SqlCase{"micros_zero", {2006, 1, 2, 15, 4, 5, 0}, time::SqlFraction::kMicros, "2006-01-02 15:04:05.000000"},
        SqlCase{"trimmed",
                {2006, 1, 2, 15, 4, 5, 120'000'999},
                time::SqlFraction::kTrimmedMicros,
                "2006-01-02 15:04:05.12"},
        SqlCase{"trimmed_zero", {2006, 1, 2, 15, 4, 5, 999}, time::SqlFraction::kTrimmedMicros, "2006-01-02 15:04:05"},
        SqlCase{"early_year", {7, 1, 2, 3, 4, 5, 0}, time::SqlFraction::kNone, "0007-01-02 03:04:05"},
        SqlCase{"negative_year", {-5, 1, 2, 3, 4, 5, 0}, time::SqlFraction::kNone, "-005-01-02 03:04:05"},
        SqlCase{"month_zero", {2020, 0, 0, 0, 0, 0, 0}, time::SqlFraction::kMicros, "2020-00-00 00:00:00.000000"}),
    velk::testing::CaseName());

TEST(LogStamp, WritesTheChosenParts) {
  const time::CivilTime c{2006, 1, 2, 15, 4, 5, 0};
  // Each chosen part brings its own trailing space, so message text can follow directly, and
  // choosing neither part leaves the string empty.
  std::string both, date, clock, none;
  time::AppendLogStamp(both, c, true, true);
  time::AppendLogStamp(date, c, true, false);
  time::AppendLogStamp(clock, c, false, true);
  time::AppendLogStamp(none, c, false, false);
  EXPECT_EQ(both, "2006/01/02 15:04:05 ");
  EXPECT_EQ(date, "2006/01/02 ");
  EXPECT_EQ(clock, "15:04:05 ");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace velk
