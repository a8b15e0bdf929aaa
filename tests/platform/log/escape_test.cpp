/*
 * Checks that control bytes in log text come out as visible escapes, while other bytes, UTF-8 and
 * backslashes included, pass unchanged.
 */
#include "platform/log/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.hpp"

namespace velk::log {
namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesControlBytesAsEscapes) { EXPECT_EQ(Escaped(GetParam().text), GetParam().escaped); }

// Line feed, carriage return and tab have short forms; the other control bytes here become \x and
// two lower-case hex digits, as 0x1f gives \x1f. The Nul case passes its length, 3, because a
// string built from the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(Log, EscapeTest,
                         ::testing::Values(EscapeCase{"PlainTextUnchanged", "GET /a b|c\\d \xc3\xa4",
                                                      "GET /a b|c\\d \xc3\xa4"},
                                           EscapeCase{"Empty", "", ""}, EscapeCase{"LineFeed", "a\nb", "a\\nb"},
                                           EscapeCase{"CarriageReturnAndTab", "\r\t", "\\r\\t"},
                                           EscapeCase{"Escape", "\x1b[31mred", "\\x1b[31mred"},
                                           EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
                                           EscapeCase{"UnitSeparatorAndDelete", "\x1f\x7f", "\\x1f\\x7f"},
                                           EscapeCase{"EndsWithControl", "x\x01", "x\\x01"}),
                         velk::testing::CaseName());

}  // namespace
}  // namespace velk::log
