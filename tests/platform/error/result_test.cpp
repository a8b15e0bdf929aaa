/*
 * Checks that an Error converts to a Result and that the outcome depends on whether the error is
 * set, not on its message. The table covers Result<void>, and a single test covers
 * Result<std::string>, which must also hold on to the same error.
 */
#include "platform/error/result.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk {
namespace {

// Calls that returned an Error convert to Result<void> as they are: only a set error is a failure, whatever its text.
struct VoidCase {
  std::string name;
  error::Error from;
  bool want_ok;

  friend std::ostream& operator<<(std::ostream& os, const VoidCase& c) { return os << c.name; }
};

class ResultVoidTest : public ::testing::TestWithParam<VoidCase> {};

TEST_P(ResultVoidTest, FailsExactlyWhenTheErrorIsSet) {
  const VoidCase& c = GetParam();
  const error::Result<void> result(c.from);
  EXPECT_EQ(result.ok(), c.want_ok);
  EXPECT_EQ(static_cast<bool>(result), c.want_ok);
  EXPECT_EQ(result.error().Message(), c.from.Message());
  // SameAs compares identity rather than text: a set error remains the same one after conversion,
  // while two unset errors do not count as the same.
  EXPECT_EQ(result.error().SameAs(c.from), !c.want_ok);
}

// The default-constructed Error is the only row that converts to success.
INSTANTIATE_TEST_SUITE_P(Conversions, ResultVoidTest,
                         ::testing::Values(VoidCase{"no_error", error::Error(), true},
                                           VoidCase{"error_with_text", error::Error("bind: in use"), false},
                                           VoidCase{"error_without_text", error::Error(""), false}),
                         testing::CaseName());

TEST(Result, FailureKeepsTheVeryErrorObject) {
  const error::Error kind("lookup db: not known");
  const error::Result<std::string> result(kind);
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(kind));
}

}  // namespace
}  // namespace velk
