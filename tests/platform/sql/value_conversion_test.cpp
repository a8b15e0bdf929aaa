/*
 * Checks how FromText turns the text of one column into a Value whose alternative is picked by the
 * Kind it is given. A table of named integer texts runs through one parameterized test, which
 * expects either an exact value or an error that leaves the output as it was. The plain tests then
 * read several texts into a single Value, so that anything left over from an earlier read would
 * show up in a later result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/sql/value_conversion_detail.hpp"
#include "tests/support/case_name.hpp"

namespace velk::sql::detail {
namespace {

// An integer column's text read as the column's kind; `want` empty: must fail.
struct IntegerCase {
  const char* name;
  Kind kind;
  std::string text;
  std::optional<Value> want;

  friend std::ostream& operator<<(std::ostream& os, const IntegerCase& c) { return os << c.name; }
};

class IntegerFromTextTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerFromTextTest, ReadsWithinTheKindsRange) {
  const IntegerCase& c = GetParam();
  // Starts as text that no integer case can produce, so the failing branch can tell that out was
  // not written and the passing branch that it was.
  Value out("untouched");
  const DbError err = FromText(c.kind, c.text, out);
  if (!c.want) {
    ASSERT_TRUE(err) << "read as a value";
    EXPECT_EQ(err.Message(), "invalid integer: " + c.text);
    EXPECT_EQ(err.number, 0u);
    EXPECT_EQ(out, Value("untouched"));
    // An empty want must not reach the dereference below.
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, *c.want);
}

// The limits come in neighbouring pairs: 9223372036854775808 is refused as signed, one past
// INT64_MAX, yet read as unsigned. A minus is refused for unsigned even in "-0", and a plus or a
// leading space is refused for both kinds. Length alone cannot decide overflow: a long run of
// leading zeros still gives 42, while nineteen nines fit uint64 but would not fit int64.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerFromTextTest,
    ::testing::Values(
        IntegerCase{"signed_zero", Kind::kSigned, "0", Value(std::int64_t{0})},
        IntegerCase{"signed_negative", Kind::kSigned, "-42", Value(std::int64_t{-42})},
        IntegerCase{"int64_min", Kind::kSigned, "-9223372036854775808", Value(INT64_MIN)},
        IntegerCase{"int64_max", Kind::kSigned, "9223372036854775807", Value(INT64_MAX)},
        IntegerCase{"int64_max_plus_one", Kind::kSigned, "9223372036854775808", std::nullopt},
        IntegerCase{"int64_min_minus_one", Kind::kSigned, "-9223372036854775809", std::nullopt},
        IntegerCase{"signed_leading_plus", Kind::kSigned, "+1", std::nullopt},
        IntegerCase{"signed_leading_space", Kind::kSigned, " 1", std::nullopt},
        IntegerCase{"signed_empty", Kind::kSigned, "", std::nullopt},
        IntegerCase{"signed_letters", Kind::kSigned, "x1", std::nullopt},
        IntegerCase{"unsigned_zero", Kind::kUnsigned, "0", Value(std::uint64_t{0})},
        IntegerCase{"unsigned_above_int64", Kind::kUnsigned, "9223372036854775808",
                    Value(std::uint64_t{9223372036854775808u})},
        IntegerCase{"uint64_max", Kind::kUnsigned, "18446744073709551615", Value(UINT64_MAX)},
        IntegerCase{"uint64_max_plus_one", Kind::kUnsigned, "18446744073709551616", std::nullopt},
        IntegerCase{"unsigned_negative", Kind::kUnsigned, "-1", std::nullopt},
        IntegerCase{"unsigned_negative_zero", Kind::kUnsigned, "-0", std::nullopt},
        IntegerCase{"unsigned_leading_plus", Kind::kUnsigned, "+1", std::nullopt},
        IntegerCase{"unsigned_leading_space", Kind::kUnsigned, " 1", std::nullopt},
        // The number ends at the first character that is not a digit.
        IntegerCase{"signed_trailing_letters", Kind::kSigned, "-12ab", Value(std::int64_t{-12})},
        IntegerCase{"unsigned_trailing_dot", Kind::kUnsigned, "7.5", Value(std::uint64_t{7})},
        IntegerCase{"minus_only", Kind::kSigned, "-", std::nullopt},
        IntegerCase{"signed_negative_zero", Kind::kSigned, "-0", Value(std::int64_t{0})},
        IntegerCase{"eighteen_digits", Kind::kSigned, "-999999999999999999", Value(std::int64_t{-999999999999999999})},
        IntegerCase{"nineteen_digits", Kind::kUnsigned, "9999999999999999999",
                    Value(std::uint64_t{9999999999999999999u})},
        IntegerCase{"long_leading_zeros", Kind::kUnsigned, "000000000000000000000042", Value(std::uint64_t{42})},
        IntegerCase{"nineteen_digits_then_letter", Kind::kSigned, "1234567890123456789z",
                    Value(std::int64_t{1234567890123456789})}),
    velk::testing::CaseName());

// Integers keep their signedness as the column declares it, whatever the digits: a YEAR or an UNSIGNED column reads
// as uint64, the same digits of a signed column as int64.
TEST(FromTextTest, TheColumnsKindChoosesTheAlternative) {
  Value out;
  ASSERT_FALSE(FromText(Kind::kSigned, "7", out));
  EXPECT_NE(out.If<std::int64_t>(), nullptr);
  ASSERT_FALSE(FromText(Kind::kUnsigned, "7", out));
  EXPECT_NE(out.If<std::uint64_t>(), nullptr);
  // Digits under the text kind stay a string, although out still holds the integer of the read
  // before.
  ASSERT_FALSE(FromText(Kind::kText, "-7", out));
  EXPECT_EQ(out, Value("-7"));
}

// A value read over and over keeps its room for text; each read gives exactly the new text, shorter or longer.
TEST(FromTextTest, TextReusedFromRowToRowIsTheNewText) {
  Value out;
  // The lengths go 300, 5, 0, 40: a read that overwrote the start without cutting the rest would
  // leave old letters behind, and the empty text must clear the value.
  for (const std::string& text : {std::string(300, 'a'), std::string("short"), std::string(), std::string(40, 'b')}) {
    ASSERT_FALSE(FromText(Kind::kText, text, out));
    EXPECT_EQ(out, Value(text));
  }
  // The integer takes the place of the string, so the text read after it cannot count on finding a
  // string to reuse.
  ASSERT_FALSE(FromText(Kind::kSigned, "5", out));
  ASSERT_FALSE(FromText(Kind::kText, "after an integer", out));
  EXPECT_EQ(out, Value("after an integer"));
}

}  // namespace
}  // namespace velk::sql::detail
