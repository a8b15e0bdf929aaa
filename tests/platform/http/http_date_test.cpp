/*
 * Checks the HTTP date functions in both directions, with epoch second 784111777 as the one
 * instant written in all three accepted layouts.
 */
#include "platform/http/http_date.hpp"

#include <gtest/gtest.h>

namespace velk::http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(time::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(time::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
}

// Near misses yield no value either: a one-digit day, a trailing blank, or UTC in place of GMT.
TEST(HttpDate, RejectsMalformed) {
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velk::http
