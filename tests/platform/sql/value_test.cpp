#include "platform/sql/value.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk::sql {
namespace {

time::Time Local(std::int64_t year, int month, int day, int hour, int minute, int second, std::int32_t nanos = 0) {
  return *time::Time::FromLocalCivil(time::CivilTime{year, month, day, hour, minute, second, nanos});
}

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<time::Time> want;  // nullopt: must fail

  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

class ParseTimeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimeTest, ReadsServerText) {
  const ParseCase& c = GetParam();
  time::Time got = Local(1999, 1, 1, 1, 1, 1);
  DbError err = ParseTime(c.text, got);
  if (!c.want) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("invalid time string: ") + c.text);
    EXPECT_EQ(err.number, 0u);
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTimeTest,
    ::testing::Values(ParseCase{"Date", "2018-06-01", Local(2018, 6, 1, 0, 0, 0)},
                      ParseCase{"DateTime", "2018-06-01 12:00:00", Local(2018, 6, 1, 12, 0, 0)},
                      ParseCase{"Winter", "2018-01-15 23:59:59", Local(2018, 1, 15, 23, 59, 59)},
                      ParseCase{"OneFractionDigit", "2018-06-01 12:00:00.5", Local(2018, 6, 1, 12, 0, 0, 500000000)},
                      ParseCase{"SixFractionDigits", "2018-06-01 12:00:00.000123", Local(2018, 6, 1, 12, 0, 0, 123000)},
                      ParseCase{"ZeroDate", "0000-00-00", time::Time()},
                      ParseCase{"ZeroDateTime", "0000-00-00 00:00:00", time::Time()},
                      ParseCase{"ZeroWithFraction", "0000-00-00 00:00:00.000", time::Time()},
                      ParseCase{"Empty", "", std::nullopt}, ParseCase{"TimeOnly", "12:00:00", std::nullopt},
                      ParseCase{"Length20", "2018-06-01 12:00:00.", std::nullopt},
                      ParseCase{"SevenFractionDigits", "2018-06-01 12:00:00.1234567", std::nullopt},
                      ParseCase{"NotDigits", "2018-0x-01", std::nullopt},
                      ParseCase{"MonthOutOfRange", "2018-13-01", std::nullopt},
                      ParseCase{"WrongSeparator", "2018-06-01T12:00:00", std::nullopt}),
    velk::testing::CaseName());

struct FormatCase {
  const char* name;
  time::Time time;
  const char* want;

  friend std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }
};

class FormatTimeTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTimeTest, SendsLocalText) { EXPECT_EQ(FormatTime(GetParam().time), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTimeTest,
    ::testing::Values(FormatCase{"Whole", Local(2018, 6, 1, 12, 0, 0), "2018-06-01 12:00:00"},
                      FormatCase{"Half", Local(2018, 6, 1, 12, 0, 0, 500000000), "2018-06-01 12:00:00.5"},
                      FormatCase{"Micros", Local(2018, 6, 1, 12, 0, 0, 123456789), "2018-06-01 12:00:00.123456"},
                      FormatCase{"BelowMicro", Local(2018, 6, 1, 12, 0, 0, 999), "2018-06-01 12:00:00"},
                      FormatCase{"Zero", time::Time(), "0000-00-00"},
                      // An instant shown in another zone is sent as the local wall clock.
                      FormatCase{"FromUtc", time::Time::FromUnix(Local(2018, 6, 1, 12, 0, 0).UnixSeconds(), 0, 0),
                                 "2018-06-01 12:00:00"}),
    velk::testing::CaseName());

TEST(ValueTest, IntegersKeepTheirSignedness) {
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_EQ(*Value(-5).If<std::int64_t>(), -5);
  EXPECT_EQ(*Value(std::uint64_t{18446744073709551615u}).If<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_EQ(*Value("x").If<std::string>(), "x");
}

TEST(ResultSetTest, ColumnIndexFindsFirstMatch) {
  ResultSet rs;
  rs.columns = {"id", "name", "id"};
  EXPECT_EQ(rs.ColumnIndex("id"), 0u);
  EXPECT_EQ(rs.ColumnIndex("name"), 1u);
  EXPECT_EQ(rs.ColumnIndex("missing"), ResultSet::kNoColumn);
}

}  // namespace
}  // namespace velk::sql

namespace {

// Sets TZ for one test and puts the previous value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(LocalTimeFromCivilTest, RepeatedValuesMatchTheDirectConversion) {
  ZoneScope berlin("Europe/Berlin");
  const velk::time::CivilTime summer{2024, 7, 1, 12, 30, 15, 250'000'000};
  for (int i = 0; i < 3; ++i) {
    const auto got = velk::sql::LocalTimeFromCivil(summer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, velk::time::Time::FromLocalCivil(summer));
    EXPECT_EQ(got->OffsetSeconds(), 7200);
  }
  velk::time::CivilTime other_fraction = summer;
  other_fraction.nanos = 0;
  EXPECT_EQ(velk::sql::LocalTimeFromCivil(other_fraction), velk::time::Time::FromLocalCivil(other_fraction));
  velk::time::CivilTime bad_fraction = summer;
  bad_fraction.nanos = 1'000'000'000;
  EXPECT_FALSE(velk::sql::LocalTimeFromCivil(bad_fraction).has_value());
}

TEST(LocalTimeFromCivilTest, AnotherZoneIsNotServedFromTheMemo) {
  const velk::time::CivilTime noon{2024, 1, 15, 12, 0, 0, 0};
  std::optional<velk::time::Time> in_berlin;
  {
    ZoneScope berlin("Europe/Berlin");
    in_berlin = velk::sql::LocalTimeFromCivil(noon);
  }
  ZoneScope new_york("America/New_York");
  const auto in_new_york = velk::sql::LocalTimeFromCivil(noon);
  ASSERT_TRUE(in_berlin && in_new_york);
  EXPECT_EQ(in_berlin->OffsetSeconds(), 3600);
  EXPECT_EQ(in_new_york->OffsetSeconds(), -5 * 3600);
  EXPECT_EQ(in_new_york->UnixSeconds() - in_berlin->UnixSeconds(), 6 * 3600);
}
