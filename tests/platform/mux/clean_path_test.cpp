/*
 * Checks the cleaning of request paths with a table of inputs and their canonical forms, and holds
 * the yes-or-no check to the same table.
 */
#include "platform/mux/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.hpp"

namespace velk::mux {
namespace {

struct CleanCase {
  std::string name;
  std::string path;
  std::string canonical;

  // GoogleTest prints a parameter through this operator, so a failure shows the case's name.
  friend std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << c.name; }
};

class CanonicalPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CanonicalPathTest, Cleans) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(CanonicalPath(c.path), c.canonical);
  // The two functions must agree: a path counts as canonical exactly when cleaning leaves it as it
  // was.
  EXPECT_EQ(IsCanonicalPath(c.path), c.path == c.canonical);
}

// In "/a//b/./" the empty and "." segments go and the final slash stays, giving "/a/b/"; "/a/."
// does not end in a slash, so it gives "/a". Names such as "c.." and "..." are ordinary segments.
INSTANTIATE_TEST_SUITE_P(
    Paths, CanonicalPathTest,
    ::testing::Values(CleanCase{"Root", "/", "/"}, CleanCase{"Empty", "", "/"},
                      CleanCase{"NoLeadingSlash", "api/v1", "/api/v1"},
                      CleanCase{"AlreadyClean", "/api/v1/files", "/api/v1/files"},
                      CleanCase{"RepeatedSlashes", "/api/v1//files", "/api/v1/files"},
                      CleanCase{"OnlySlashes", "///", "/"}, CleanCase{"LeadingDoubleSlash", "//a", "/a"},
                      CleanCase{"Dot", "/api/./v1", "/api/v1"}, CleanCase{"TrailingDot", "/a/.", "/a"},
                      CleanCase{"DotDot", "/api/v1/files/../files", "/api/v1/files"},
                      CleanCase{"DotDotToRoot", "/a/..", "/"}, CleanCase{"DotDotAtRoot", "/../../a", "/a"},
                      CleanCase{"TrailingSlashKept", "/api/v1/files/", "/api/v1/files/"},
                      CleanCase{"TrailingSlashAfterCleaning", "/a//b/./", "/a/b/"},
                      CleanCase{"DotDotWithTrailingSlash", "/a/b/../", "/a/"},
                      CleanCase{"DotsInNames", "/a/.b/c../...", "/a/.b/c../..."},
                      CleanCase{"EncodedSlashAlreadyDecoded", "/files/a/b", "/files/a/b"}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::mux
