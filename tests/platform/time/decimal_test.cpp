/*
 * Checks the functions that write decimal digits into a caller's buffer and return the end of what
 * they wrote. Table cases are compared with snprintf, while values beyond int64 are compared with
 * literals or std::to_string. The plain tests add the edges of each digit count and all two-digit
 * numbers.
 */
#include "platform/time/decimal.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk {
namespace {

struct DecimalCase {
  const char* name;
  std::int64_t value;
  int width;

  friend std::ostream& operator<<(std::ostream& os, const DecimalCase& c) { return os << c.name; }
};

// What printf writes: the reference for every case.
std::string Printed(std::int64_t value, int width) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
  return std::string(text, static_cast<std::size_t>(n));
}

class DecimalText : public ::testing::TestWithParam<DecimalCase> {};

// The room after the digits is scratch; the bytes before them and the returned end must be exact.
TEST_P(DecimalText, WritesWhatPrintfWrites) {
  const DecimalCase& c = GetParam();
  char room[64];
  std::string got(room, time::WriteDecimal(room, c.value));
  EXPECT_EQ(got, Printed(c.value, 1));
  got.assign(room, time::WritePadded(room, c.value, c.width));
  EXPECT_EQ(got, Printed(c.value, c.width));
  // A negative value cast to unsigned would turn into a huge number and no longer match the signed
  // reference.
  if (c.value >= 0) {
    got.assign(room, time::WriteDecimal(room, static_cast<std::uint64_t>(c.value)));
    EXPECT_EQ(got, Printed(c.value, 1));
  }
}

// INT64_MIN is the case where plain negation overflows, as its magnitude is one more than
// INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalText,
    ::testing::Values(DecimalCase{"zero", 0, 2}, DecimalCase{"one_digit", 7, 2}, DecimalCase{"nine", 9, 4},
                      DecimalCase{"ten", 10, 2}, DecimalCase{"ninety_nine", 99, 2}, DecimalCase{"hundred", 100, 2},
                      DecimalCase{"odd_digit_count", 12345, 4}, DecimalCase{"even_digit_count", 123456, 9},
                      DecimalCase{"fraction_width", 250000000, 9}, DecimalCase{"below_width", 5, 9},
                      DecimalCase{"minus_one", -1, 2}, DecimalCase{"minus_counts_to_width", -5, 4},
                      DecimalCase{"minus_hundred", -100, 2}, DecimalCase{"year_ten_thousand", 10000, 4},
                      DecimalCase{"nineteen_nines", 999'999'999'999'999'999, 4}, DecimalCase{"largest", INT64_MAX, 4},
                      DecimalCase{"smallest", INT64_MIN, 4}),
    velk::testing::CaseName());

TEST(DecimalText, LargestUnsignedNeedsTwentyDigits) {
  char room[64];
  EXPECT_EQ(std::string(room, time::WriteDecimal(room, UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(std::string(room, time::WriteDecimal(room, std::uint64_t{10'000'000'000'000'000'000u})),
            "10000000000000000000");
}

// Every digit count's first and last numbers.
TEST(DecimalText, EachDigitCountAtItsEdges) {
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    // For three digits this tries 100, 101, 998 and 999. At twenty digits power * 10 would
    // overflow, so the type's own maximum is the last number.
    const std::uint64_t last = digits == 20 ? UINT64_MAX : power * 10 - 1;
    for (const std::uint64_t value : {power, power + 1, last - 1, last}) {
      // Exactly kMaxDecimal bytes, so the longest number and any scratch use must fit in it.
      char room[time::kMaxDecimal];
      EXPECT_EQ(std::string(room, time::WriteDecimal(room, value)), std::to_string(value));
    }
    if (digits < 20) power *= 10;
  }
}

TEST(DecimalText, TwoDigitsFromTheTable) {
  // Leaves no room for a terminator or scratch bytes, unlike the larger buffers above.
  char room[2];
  for (unsigned v = 0; v < 100; ++v) {
    time::WriteTwoDigits(room, v);
    EXPECT_EQ(std::string(room, 2), Printed(v, 2));
  }
}

}  // namespace
}  // namespace velk
