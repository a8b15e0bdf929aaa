/*
 * Checks the SQL value layer: parsing server time text, formatting times for sending, converting
 * wall-clock fields to instants, and the small accessors of Value and ResultSet. Most time tests
 * take time::Time::FromLocalCivil as the reference and demand the same answer from
 * LocalTimeFromCivil and ParseTime, both on a first read and on repeats that a memo could answer.
 * Since the results depend on the process's TZ, tests that need a certain zone set it through
 * ZoneScope, which puts the old one back at the end of its scope. The tables of wanted times are
 * built in the zone the process started with, so that restoring matters to the other tests too.
 */
#include "platform/sql/value.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk::sql {
namespace {

// Dereferences the conversion's result unchecked, so the fields must form a valid date and time.
// The tables call it while GoogleTest builds the parameters, before a test body runs, and so in
// the process's own zone.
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
  // A valid time that no case wants, so a parse that reports success without writing got is
  // caught. This matters for the zero dates, whose wanted value equals a default Time.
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

// The accepted texts are 10 characters long (date), 19 (date and time) or 21 to 26 (with one to
// six fraction digits). Length 20 is a dot with no digit after it, and seven digits make 27; both
// are refused. Fraction digits count from the left: ".5" is 500000000 nanoseconds and ".000123" is
// 123000. The all-zero date gives the default Time in each of its forms rather than an error.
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

// The fraction is cut to microseconds, not rounded, and its trailing zeros are dropped: 123456789
// nanoseconds become ".123456", 500000000 become ".5", and 999 leave no fraction at all. The
// default Time is written as the bare zero date, which ParseTime reads back as the default Time.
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
  // The two hold the same number in different alternatives, int64 and uint64, and that is enough
  // to make them unequal.
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_EQ(*Value(-5).If<std::int64_t>(), -5);
  // The largest uint64 does not fit int64, so a detour through the signed type would show here.
  EXPECT_EQ(*Value(std::uint64_t{18446744073709551615u}).If<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_EQ(*Value("x").If<std::string>(), "x");
}

TEST(ResultSetTest, ColumnIndexFindsFirstMatch) {
  ResultSet rs;
  rs.columns = {"id", "name", "id"};
  // "id" stands at 0 and at 2; the lower index wins.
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
  // The old value is copied because setenv may change the storage that getenv's pointer refers to.
  // tzset makes the C library take up the new TZ. The variable belongs to the whole process, so a
  // scope affects every thread while it lives.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Nested scopes unwind in reverse order, each restoring what it found: with New York set inside
  // Berlin, the inner one puts Berlin back and the outer one the original.
  ~ZoneScope() {
    // An unset TZ must become unset again, since an empty TZ is a setting of its own and not the
    // system's default zone.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved_;
};

}  // namespace

TEST(LocalTimeFromCivilTest, RepeatedValuesMatchTheDirectConversion) {
  ZoneScope berlin("Europe/Berlin");
  const velk::time::CivilTime summer{2024, 7, 1, 12, 30, 15, 250'000'000};
  // The first round may have to compute the hour; the later ones can be answered from what it left
  // behind. Berlin is two hours ahead of UTC in July, hence 7200.
  for (int i = 0; i < 3; ++i) {
    const auto got = velk::sql::LocalTimeFromCivil(summer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, velk::time::Time::FromLocalCivil(summer));
    EXPECT_EQ(got->OffsetSeconds(), 7200);
  }
  // Same second, but without the quarter second: a remembered result must not bring its old
  // fraction along.
  velk::time::CivilTime other_fraction = summer;
  other_fraction.nanos = 0;
  EXPECT_EQ(velk::sql::LocalTimeFromCivil(other_fraction), velk::time::Time::FromLocalCivil(other_fraction));
  velk::time::CivilTime bad_fraction = summer;
  // One past the largest valid fraction, 999'999'999. The hour is already known by now, so the
  // range check has to hold on that path too.
  bad_fraction.nanos = 1'000'000'000;
  EXPECT_FALSE(velk::sql::LocalTimeFromCivil(bad_fraction).has_value());
}

TEST(LocalTimeFromCivilTest, AnotherZoneIsNotServedFromTheMemo) {
  const velk::time::CivilTime noon{2024, 1, 15, 12, 0, 0, 0};
  std::optional<velk::time::Time> in_berlin;
  {
    // The inner block ends this scope before the next zone is set, so the two zones follow each
    // other instead of nesting.
    ZoneScope berlin("Europe/Berlin");
    in_berlin = velk::sql::LocalTimeFromCivil(noon);
  }
  ZoneScope new_york("America/New_York");
  const auto in_new_york = velk::sql::LocalTimeFromCivil(noon);
  ASSERT_TRUE(in_berlin && in_new_york);
  EXPECT_EQ(in_berlin->OffsetSeconds(), 3600);
  EXPECT_EQ(in_new_york->OffsetSeconds(), -5 * 3600);
  // Noon comes later in New York: 3600 - (-18000) = 21600 seconds, or six hours. A result kept
  // from Berlin would give 0.
  EXPECT_EQ(in_new_york->UnixSeconds() - in_berlin->UnixSeconds(), 6 * 3600);
}

namespace {

struct ZoneDayCase {
  const char* name;
  const char* zone;
  velk::time::CivilTime day;  // the hours around a transition of the zone on that day are walked minute by minute

  friend std::ostream& operator<<(std::ostream& os, const ZoneDayCase& c) { return os << c.name; }
};

class LocalTimeAcrossTransitions : public ::testing::TestWithParam<ZoneDayCase> {};

// The memo of wall-clock hours must give what the direct conversion gives, on the first look-up and from the memo,
// in a skipped hour, in a repeated one and next to them.
TEST_P(LocalTimeAcrossTransitions, MatchesTheDirectConversionEveryMinute) {
  ZoneScope zone(GetParam().zone);
  for (int pass = 0; pass < 2; ++pass) {
    for (int hour = 0; hour < 24; ++hour) {
      for (int minute = 0; minute < 60; ++minute) {
        // The first and last second of the minute, so that an offset change at a minute's edge is
        // seen from both sides.
        for (const int second : {0, 59}) {
          velk::time::CivilTime civil = GetParam().day;
          civil.hour = hour;
          civil.minute = minute;
          civil.second = second;
          // Changes with each minute, for example 59000 at minute 59, so a fraction kept from an
          // earlier look-up in the same hour would show.
          civil.nanos = minute * 1000;
          const auto got = velk::sql::LocalTimeFromCivil(civil);
          const auto want = velk::time::Time::FromLocalCivil(civil);
          // Compares two optionals, so both refusing a time also counts as agreement. The
          // assertion ends the test at the first mismatch instead of reporting up to 5760 of them.
          ASSERT_EQ(got, want) << "pass " << pass << " " << hour << ":" << minute << ":" << second;
        }
      }
    }
  }
  // Runs after the walk, when hour 23 has already been looked up. Second 60 has no fixed
  // expectation here: whatever the direct conversion makes of it must come back.
  velk::time::CivilTime leap = GetParam().day;
  leap.hour = 23;
  leap.minute = 59;
  leap.second = 60;
  EXPECT_EQ(velk::sql::LocalTimeFromCivil(leap), velk::time::Time::FromLocalCivil(leap));
}

// Lord Howe moves its clocks by 30 minutes, so on that day a single wall-clock hour holds both
// plain and repeated minutes. St. John's has an offset that is not a whole number of hours. Both
// would break a memo that assumed one offset per hour or whole-hour steps.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeAcrossTransitions,
    ::testing::Values(ZoneDayCase{"BerlinSpringForward", "Europe/Berlin", {2024, 3, 31, 0, 0, 0, 0}},
                      ZoneDayCase{"BerlinFallBack", "Europe/Berlin", {2024, 10, 27, 0, 0, 0, 0}},
                      ZoneDayCase{"BerlinOrdinaryDay", "Europe/Berlin", {2024, 7, 1, 0, 0, 0, 0}},
                      ZoneDayCase{"NewYorkFallBack", "America/New_York", {2024, 11, 3, 0, 0, 0, 0}},
                      ZoneDayCase{"LordHoweHalfHourShift", "Australia/Lord_Howe", {2024, 4, 7, 0, 0, 0, 0}},
                      ZoneDayCase{"StJohnsSpringForward", "America/St_Johns", {2024, 3, 10, 0, 0, 0, 0}}),
    velk::testing::CaseName());

struct MoreParseCase {
  const char* name;
  const char* text;
  // Only says whether the text is accepted. The wanted time is worked out in the test body under
  // Berlin's zone, because one built in the table would use the process's own zone.
  bool valid;

  friend std::ostream& operator<<(std::ostream& os, const MoreParseCase& c) { return os << c.name; }
};

class ParseTimeFixedLayout : public ::testing::TestWithParam<MoreParseCase> {};

// Every field sits at a fixed place: the parse must agree with the direct conversion or refuse.
TEST_P(ParseTimeFixedLayout, ReadsOrRefuses) {
  ZoneScope berlin("Europe/Berlin");
  velk::time::Time got;
  const velk::sql::DbError err = velk::sql::ParseTime(GetParam().text, got);
  EXPECT_EQ(!err, GetParam().valid) << (err ? err.Message() : "");
  if (!err) {
    const std::string text = GetParam().text;
    // Cuts the fields out by position, independently of the parser: year at 0, month at 5, day at
    // 8, then hour, minute and second at 11, 14 and 17.
    velk::time::CivilTime civil{std::stoll(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                                std::stoi(text.substr(8, 2))};
    if (text.size() > 10) {
      civil.hour = std::stoi(text.substr(11, 2));
      civil.minute = std::stoi(text.substr(14, 2));
      civil.second = std::stoi(text.substr(17, 2));
    }
    // Pads the digits on the right to nine places before reading them: "25" becomes "250000000", a
    // quarter of a second. Read unpadded, it would be 25 nanoseconds.
    if (text.size() > 20) civil.nanos = std::stoi((text.substr(20) + "000000000").substr(0, 9));
    EXPECT_EQ(got, velk::time::Time::FromLocalCivil(civil));
  }
}

// A time inside a skipped or repeated hour is accepted, and so is second 60, but not minute 60 or
// hour 24. Year zero with a real month and day is an ordinary date, not the zero date. The sign
// and the space are characters that a lenient number reader would let through. The byte B9 is the
// digit '9' (39 in hex) with its top bit set, so a check that ignored that bit would take it for a
// digit.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTimeFixedLayout,
                         ::testing::Values(MoreParseCase{"InTheSkippedHour", "2024-03-31 02:30:00", true},
                                           MoreParseCase{"InTheRepeatedHour", "2024-10-27 02:30:00.25", true},
                                           MoreParseCase{"ThreeFractionDigits", "2024-10-27 12:30:00.125", true},
                                           MoreParseCase{"LeapSecond", "2016-12-31 23:59:60", true},
                                           MoreParseCase{"YearZeroNotAllZero", "0000-01-01 00:00:00", true},
                                           MoreParseCase{"HourTwentyFour", "2024-01-01 24:00:00", false},
                                           MoreParseCase{"MinuteSixty", "2024-01-01 12:60:00", false},
                                           MoreParseCase{"DayZero", "2024-01-00", false},
                                           MoreParseCase{"LetterInFraction", "2024-01-01 12:00:00.12a", false},
                                           MoreParseCase{"SignInYear", "-024-01-01", false},
                                           MoreParseCase{"SpaceInHour", "2024-01-01  1:00:00", false},
                                           MoreParseCase{"ColonForDash", "2024:01:01", false},
                                           MoreParseCase{"ByteAboveAscii", "2024-01-01 12:00:0\xB9", false}),
                         velk::testing::CaseName());

}  // namespace

// The same text read twice in a row comes from the thread's last result, but only in the zone it was read in.
TEST(ParseTimeRepeated, TheSameTextInAnotherZoneIsReadAgain) {
  const char* const text = "2024-01-15 12:00:00";
  velk::time::Time in_berlin;
  velk::time::Time again;
  {
    ZoneScope berlin("Europe/Berlin");
    ASSERT_FALSE(velk::sql::ParseTime(text, in_berlin));
    // Reads into a second variable, so the repeat has to write its own output to match.
    ASSERT_FALSE(velk::sql::ParseTime(text, again));
    EXPECT_EQ(again, in_berlin);
  }
  ZoneScope new_york("America/New_York");
  velk::time::Time in_new_york;
  ASSERT_FALSE(velk::sql::ParseTime(text, in_new_york));
  EXPECT_EQ(in_new_york.UnixSeconds() - in_berlin.UnixSeconds(), 6 * 3600);
  EXPECT_EQ(in_new_york.OffsetSeconds(), -5 * 3600);
  velk::time::Time other;
  ASSERT_FALSE(velk::sql::ParseTime("2024-01-15 12:00:01", other));  // one byte apart
  // Only the last character differs from the text before, so a comparison that stopped short would
  // return the earlier second.
  EXPECT_EQ(other.UnixSeconds(), in_new_york.UnixSeconds() + 1);
}

namespace {

struct TextRunCase {
  const char* name;
  const char* zone;
  const char* date;  // every hour of it is read minute by minute, with and without a fraction
};

class ParseTimeRuns : public ::testing::TestWithParam<TextRunCase> {};

// Texts of one hour read one after the other take the memo of their hour: each must still give what the direct
// conversion of its fields gives, next to a zone transition too.
TEST_P(ParseTimeRuns, EachTextMatchesTheDirectConversion) {
  ZoneScope zone(GetParam().zone);
  for (int hour = 0; hour < 24; ++hour) {
    // Steps of 7 give nine minutes an hour, 0 to 56; with five endings and 24 hours that makes
    // 1080 texts per case.
    for (int minute = 0; minute < 60; minute += 7) {
      // Mixes endings with and without a fraction, so digits left from one text would spoil the
      // next.
      for (const char* rest : {":00", ":59", ":30.5", ":30.000123", ":01.25"}) {
        // The longest text, with six fraction digits, takes 26 characters and a terminator.
        char text[32];
        std::snprintf(text, sizeof text, "%s %02d:%02d%s", GetParam().date, hour, minute, rest);
        velk::time::CivilTime civil;
        int year = 0;
        int second = 0;
        double fraction = 0;
        // The last %d stops at the dot, so the fraction is read separately below.
        std::sscanf(text, "%d-%d-%d %d:%d:%d", &year, &civil.month, &civil.day, &civil.hour, &civil.minute, &second);
        if (const char* dot = std::strchr(text, '.')) fraction = std::atof(dot);
        civil.year = year;
        civil.second = second;
        // Adds a half before the cast cuts off the decimals: .000123 times 1e9 may land just under
        // 123000 in a double, and would then become 122999.
        civil.nanos = static_cast<std::int32_t>(fraction * 1e9 + 0.5);
        velk::time::Time got;
        const velk::sql::DbError err = velk::sql::ParseTime(text, got);
        ASSERT_FALSE(err) << text << ": " << err.Message();
        ASSERT_EQ(got, velk::time::Time::FromLocalCivil(civil)) << text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTimeRuns,
                         ::testing::Values(TextRunCase{"BerlinSummer", "Europe/Berlin", "2018-06-01"},
                                           TextRunCase{"BerlinSpringForward", "Europe/Berlin", "2018-03-25"},
                                           TextRunCase{"BerlinFallBack", "Europe/Berlin", "2018-10-28"},
                                           TextRunCase{"NewYorkFallBack", "America/New_York", "2018-11-04"}),
                         velk::testing::CaseName());

}  // namespace

// After a text of a known hour, a malformed text of the same hour still fails, and a leap second still takes the
// direct conversion.
TEST(ParseTimeTest, TheHoursMemoRefusesWhatTheTextDoesNot) {
  ZoneScope berlin("Europe/Berlin");
  velk::time::Time got;
  // Makes hour 12 of that day known, which the texts below rely on to reach the memo's path.
  ASSERT_FALSE(velk::sql::ParseTime("2018-06-01 12:00:00", got));
  // Each text shares "2018-06-01 12" with the one just read and goes wrong only after it, so
  // finding the hour must not stand in for checking the separators, digits and ranges behind it.
  for (const char* text : {"2018-06-01 12:61:00", "2018-06-01 12:00:6x", "2018-06-01 12-00:00", "2018-06-01 12:00:00.x",
                           "2018-06-01 12:00:00x5", "2018-06-01 12:0a:00"}) {
    const velk::sql::DbError err = velk::sql::ParseTime(text, got);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), std::string("invalid time string: ") + text);
  }
  // A second of 60 is valid, unlike the minute of 61 refused above.
  ASSERT_FALSE(velk::sql::ParseTime("2018-06-01 12:59:60", got));
  EXPECT_EQ(got, velk::time::Time::FromLocalCivil(velk::time::CivilTime{2018, 6, 1, 12, 59, 60, 0}));
  // The same hour in another zone is not served from the memo.
  ASSERT_FALSE(velk::sql::ParseTime("2018-06-01 12:00:01", got));
  EXPECT_EQ(got.OffsetSeconds(), 7200);
  ZoneScope new_york("America/New_York");
  // June is daylight time in both zones: 7200 seconds in Berlin and -14400 in New York, so an hour
  // kept from the first zone shows in the offset.
  ASSERT_FALSE(velk::sql::ParseTime("2018-06-01 12:00:02", got));
  EXPECT_EQ(got.OffsetSeconds(), -4 * 3600);
  EXPECT_EQ(got, velk::time::Time::FromLocalCivil(velk::time::CivilTime{2018, 6, 1, 12, 0, 2, 0}));
}
