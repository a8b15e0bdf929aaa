/*
 * Checks duration text, civil dates and zone offsets. Durations run as a table through
 * FormatDuration, while the Time tests build instants from Unix seconds or civil fields and read
 * back fields and offsets. The zone comes from TZ, which the whole process shares, so the test
 * that changes it must restore it before it ends.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/time/duration.hpp"
#include "tests/support/case_name.hpp"

namespace velk {
namespace {

using std::chrono::nanoseconds;

struct DurationCase {
  const char* name;
  std::int64_t ns;
  const char* text;

  friend std::ostream& operator<<(std::ostream& os, const DurationCase& c) { return os << c.name; }
};

class DurationFormat : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationFormat, PrintsGoStyle) { EXPECT_EQ(time::FormatDuration(nanoseconds(GetParam().ns)), GetParam().text); }

// The unit follows the size, and trailing zeros of the fraction go: 1'500 ns is 1.5 microseconds.
// From a minute on the value is split, and zero parts below the largest stay, so 3600 s gives
// "1h0m0s". The micro sign is spelled as its UTF-8 bytes C2 B5; the escape ends at "s", which is
// no hex digit.
INSTANTIATE_TEST_SUITE_P(Cases, DurationFormat,
                         ::testing::Values(DurationCase{"zero", 0, "0s"}, DurationCase{"nanos", 999, "999ns"},
                                           DurationCase{"micros_whole", 12'000, "12\xC2\xB5s"},
                                           DurationCase{"micros_trimmed", 1'500, "1.5\xC2\xB5s"},
                                           DurationCase{"micros_three_decimals", 1'234, "1.234\xC2\xB5s"},
                                           DurationCase{"millis", 1'234'567, "1.234567ms"},
                                           DurationCase{"millis_whole", 5'000'000, "5ms"},
                                           DurationCase{"seconds", 1'500'000'000, "1.5s"},
                                           DurationCase{"ninety_seconds", 90'000'000'000, "1m30s"},
                                           DurationCase{"one_hour", 3'600'000'000'000, "1h0m0s"},
                                           DurationCase{"nine_decimals", 61'000'000'001, "1m1.000000001s"},
                                           DurationCase{"negative", -5'000'000, "-5ms"}),
                         velk::testing::CaseName());

TEST(Time, ZeroTimeIsYearOneUtc) {
  time::Time zero;
  EXPECT_TRUE(zero.IsZero());
  time::CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(zero.OffsetSeconds(), 0);
}

TEST(Time, LocalCivilRoundTripUsesTheZone) {
  // The suite runs with TZ=Europe/Berlin: noon on 2018-06-01 local is 10:00 UTC (summer time).
  auto t = time::Time::FromLocalCivil({2018, 6, 1, 12, 0, 0, 0});
  ASSERT_TRUE(t.has_value());
  const char* tz = std::getenv("TZ");
  // Offset and instant hold for this zone only; the hour and day checked further down must come
  // back as given in other zones too.
  if (tz != nullptr && std::string(tz) == "Europe/Berlin") {
    EXPECT_EQ(t->OffsetSeconds(), 7200);
    EXPECT_EQ(t->UnixSeconds(), 1527847200);
  }
  time::CivilTime c = t->Civil();
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.day, 1);
}

TEST(Time, CivilOfNegativeAndFarDates) {
  // One second before the epoch lies in 1969-12-31, so the split into days must round down.
  // Rounding towards zero would land on day 0, in 1970.
  EXPECT_EQ(time::Time::FromUnix(-1, 0, 0).Civil().year, 1969);
  time::CivilTime c = time::Time::FromUnix(253402300799, 0, 0).Civil();  // 9999-12-31T23:59:59Z
  EXPECT_EQ(c.year, 9999);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(time::DaysFromCivil(1970, 1, 1), 0);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

bool InBerlin() {
  const char* tz = std::getenv("TZ");
  // The null check must come first, because a std::string can't be built from a null pointer.
  return tz != nullptr && std::string(tz) == "Europe/Berlin";
}

TEST(Time, LocalOffsetFollowsZoneTransitionsToTheSecond) {
  if (!InBerlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
  // Summer time began at 2018-03-25T01:00:00Z; ask twice so a remembered offset is checked too.
  constexpr std::int64_t kSwitch = 1521939600;
  // The switch falls on a full quarter hour, so these instants are the first and last seconds of
  // the quarter hours on either side of it. An offset remembered for a longer span across the
  // switch would fail one of them.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(time::Time::LocalFromUnix(kSwitch - 1, 0).OffsetSeconds(), 3600);
    EXPECT_EQ(time::Time::LocalFromUnix(kSwitch, 0).OffsetSeconds(), 7200);
    EXPECT_EQ(time::Time::LocalFromUnix(kSwitch - 900, 0).OffsetSeconds(), 3600);
    EXPECT_EQ(time::Time::LocalFromUnix(kSwitch + 899, 0).OffsetSeconds(), 7200);
  }
}

TEST(Time, AChangedZoneIsSeenAtOnce) {
  const std::int64_t summer = 1527847200;  // 2018-06-01T10:00:00Z
  const std::int32_t before = time::Time::LocalFromUnix(summer, 0).OffsetSeconds();
  const char* old = std::getenv("TZ");
  // A copy is needed, since setenv may change or release the storage that getenv points into.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // 19800 s is 5 h 30 min, an offset that differs from Berlin's 7200 at this instant.
  EXPECT_EQ(time::Time::LocalFromUnix(summer, 0).OffsetSeconds(), 19800);
  if (saved.empty())
    ::unsetenv("TZ");
  else
    ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
  // The same instant is asked again, so an offset kept from the changed zone would show up here.
  EXPECT_EQ(time::Time::LocalFromUnix(summer, 0).OffsetSeconds(), before);
}

}  // namespace
}  // namespace velk
