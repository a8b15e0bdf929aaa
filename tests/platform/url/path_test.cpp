#include "platform/url/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::url {
namespace {

TEST(PercentEncode, KeepsOnlyWhatTheSetHolds) {
  EXPECT_EQ(EncodePath("/a b/\xC3\xBC?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EncodePath("/-._~!$&'()*+,;=:@"), "/-._~!$&'()*+,;=:@");
  EXPECT_EQ(EncodePath(std::string("\0\x7F", 2)), "%00%7F");
}

TEST(PercentEncode, LeavesEscapesAloneWhenTheSetHoldsPercent) {
  // Boost.URL's own encoder refuses such a set; a target whose escapes are already there needs it.
  EXPECT_EQ(PercentEncode("/a%2F|b?q=^", kPathChars + '?' + '%'), "/a%2F%7Cb?q=%5E");
}

}  // namespace
}  // namespace velk::url
