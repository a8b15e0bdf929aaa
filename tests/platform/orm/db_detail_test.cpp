/*
 * Checks how a database column value is stored into a 64-bit integer field, at the edges of both
 * ranges and for values that are not numbers. Each case runs twice, once into a signed and once
 * into an unsigned field, with its own expectation for each. ExpectAssigns compares both the
 * reported success and the field afterwards.
 */
#include "platform/orm/db_detail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::orm::detail {
namespace {

// One column value stored into a signed and into an unsigned 64-bit field; an empty `want_*`: does not fit.
struct IntegerFieldCase {
  const char* name;
  sql::Value value;
  std::optional<std::int64_t> want_signed;
  std::optional<std::uint64_t> want_unsigned;

  friend std::ostream& operator<<(std::ostream& os, const IntegerFieldCase& c) { return os << c.name; }
};

class AssignIntegerTest : public ::testing::TestWithParam<IntegerFieldCase> {};

// Callers name Int themselves, which selects the field type under test.
template <typename Int>
void ExpectAssigns(const sql::Value& value, const std::optional<Int>& want) {
  // A field that already holds a value shows that a refused one leaves it alone.
  Int field = 5;
  const bool fits = Assign(field, value);
  if (!want) {
    EXPECT_FALSE(fits) << "stored " << field;
    EXPECT_EQ(field, Int{5});
    // Going on would read an empty optional.
    return;
  }
  EXPECT_TRUE(fits);
  // No case expects 5, so reporting success without storing anything fails here.
  EXPECT_EQ(field, *want);
}

TEST_P(AssignIntegerTest, StoresOnlyWhatFits) {
  const IntegerFieldCase& c = GetParam();
  {
    // Both calls fail at the same lines of the helper; the trace tells which field was meant.
    SCOPED_TRACE("int64 field");
    ExpectAssigns<std::int64_t>(c.value, c.want_signed);
  }
  {
    SCOPED_TRACE("uint64 field");
    ExpectAssigns<std::uint64_t>(c.value, c.want_unsigned);
  }
}

// Unsigned, so that adding 1 gives 9223372036854775808 instead of overflowing a signed type.
constexpr std::uint64_t kInt64MaxAsUnsigned = static_cast<std::uint64_t>(INT64_MAX);

// The sign of the source type does not decide, only the number: 9223372036854775807 fits both
// fields from either type or from text, one more fits only the unsigned field, and -1 only the
// signed one. Null is not a refusal; it stores 0 over the old value. Text must be a number from
// first to last character, with a minus as the only sign, so "+3", " 3", "3 " and empty text are
// refused, as is a time.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssignIntegerTest,
    ::testing::Values(
        IntegerFieldCase{"null", sql::Value(), 0, 0u},
        IntegerFieldCase{"signed_zero", sql::Value(std::int64_t{0}), 0, 0u},
        IntegerFieldCase{"signed_negative", sql::Value(std::int64_t{-1}), -1, std::nullopt},
        IntegerFieldCase{"int64_min", sql::Value(INT64_MIN), INT64_MIN, std::nullopt},
        IntegerFieldCase{"int64_max", sql::Value(INT64_MAX), INT64_MAX, kInt64MaxAsUnsigned},
        IntegerFieldCase{"unsigned_int64_max", sql::Value(kInt64MaxAsUnsigned), INT64_MAX, kInt64MaxAsUnsigned},
        IntegerFieldCase{"unsigned_int64_max_plus_one", sql::Value(kInt64MaxAsUnsigned + 1), std::nullopt,
                         kInt64MaxAsUnsigned + 1},
        IntegerFieldCase{"uint64_max", sql::Value(UINT64_MAX), std::nullopt, UINT64_MAX},
        IntegerFieldCase{"text_int64_min", sql::Value("-9223372036854775808"), INT64_MIN, std::nullopt},
        IntegerFieldCase{"text_int64_min_minus_one", sql::Value("-9223372036854775809"), std::nullopt, std::nullopt},
        IntegerFieldCase{"text_int64_max", sql::Value("9223372036854775807"), INT64_MAX, kInt64MaxAsUnsigned},
        IntegerFieldCase{"text_int64_max_plus_one", sql::Value("9223372036854775808"), std::nullopt,
                         kInt64MaxAsUnsigned + 1},
        IntegerFieldCase{"text_uint64_max", sql::Value("18446744073709551615"), std::nullopt, UINT64_MAX},
        IntegerFieldCase{"text_uint64_max_plus_one", sql::Value("18446744073709551616"), std::nullopt, std::nullopt},
        IntegerFieldCase{"text_negative", sql::Value("-3"), -3, std::nullopt},
        IntegerFieldCase{"text_leading_plus", sql::Value("+3"), std::nullopt, std::nullopt},
        IntegerFieldCase{"text_leading_space", sql::Value(" 3"), std::nullopt, std::nullopt},
        IntegerFieldCase{"text_trailing_space", sql::Value("3 "), std::nullopt, std::nullopt},
        IntegerFieldCase{"text_empty", sql::Value(""), std::nullopt, std::nullopt},
        IntegerFieldCase{"time", sql::Value(time::Time()), std::nullopt, std::nullopt}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::orm::detail
