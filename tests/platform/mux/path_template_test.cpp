/*
 * Checks path templates with {name} variables, compiled once and then matched against whole paths.
 * One table pairs templates with paths and the variables they yield; a second lists malformed
 * templates, which compile to objects that report themselves invalid and match none of the tried
 * paths. Matches and Capture are run on the same inputs, so the two cannot drift apart.
 */
#include "platform/mux/path_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::mux {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The expected variables stand in template order and are compared only when the path matches.
struct MatchCase {
  std::string name;
  std::string path_template;
  std::string path;
  bool matches;
  Vars vars;

  friend std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.name; }
};

class PathTemplateMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PathTemplateMatchTest, Matches) {
  const MatchCase& c = GetParam();
  const PathTemplate compiled(c.path_template);
  ASSERT_TRUE(compiled.Valid());
  EXPECT_EQ(compiled.Matches(c.path), c.matches);
  // The old entry shows both outcomes: a match replaces the list rather than adding to it, and a
  // miss leaves it untouched.
  Vars vars{{"stale", "value"}};
  EXPECT_EQ(compiled.Capture(c.path, vars), c.matches);
  if (c.matches)
    EXPECT_EQ(vars, c.vars);
  else
    EXPECT_EQ(vars, (Vars{{"stale", "value"}}));
}

// A variable takes at least one character and stops at a slash, but not at a dot: "/{name}.json"
// on "/report.v2.json" gives "report.v2". A colon has no special meaning, so {a:b} is a variable
// named "a:b".
INSTANTIATE_TEST_SUITE_P(
    Templates, PathTemplateMatchTest,
    ::testing::Values(
        MatchCase{"Literal", "/api/v1/files", "/api/v1/files", true, {}},
        MatchCase{"LiteralTrailingSlashDiffers", "/api/v1/files", "/api/v1/files/", false, {}},
        MatchCase{"LiteralIsCaseSensitive", "/api/v1/files", "/API/V1/files", false, {}},
        MatchCase{"LiteralIsWholePath", "/api/v1/files", "/api/v1/filesx", false, {}},
        MatchCase{"LiteralPrefixOnly", "/api/v1/files", "/api/v1/file", false, {}},
        MatchCase{"Variable", "/files/{fileID}", "/files/abc", true, {{"fileID", "abc"}}},
        MatchCase{"VariableKeepsDecodedText", "/files/{fileID}", "/files/a b%", true, {{"fileID", "a b%"}}},
        MatchCase{"VariableNeedsOneCharacter", "/files/{fileID}", "/files/", false, {}},
        MatchCase{"VariableStopsAtSlash", "/files/{fileID}", "/files/a/b", false, {}},
        MatchCase{"VariableThenLiteral", "/files/{fileID}/file", "/files/7/file", true, {{"fileID", "7"}}},
        MatchCase{"ShorterTemplateDoesNotMatchLonger", "/files/{fileID}", "/files/7/file", false, {}},
        MatchCase{"TwoVariables", "/{kind}/{id}", "/files/9", true, {{"kind", "files"}, {"id", "9"}}},
        MatchCase{"VariableInsideSegment", "/{name}.json", "/report.v2.json", true, {{"name", "report.v2"}}},
        MatchCase{"VariableInsideSegmentNoSuffix", "/{name}.json", "/report", false, {}},
        MatchCase{"NameIsTakenAsWritten", "/{a:b}", "/x", true, {{"a:b", "x"}}}),
    velk::testing::CaseName());

class InertTemplateTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InertTemplateTest, NeverMatches) {
  const PathTemplate compiled(GetParam());
  EXPECT_FALSE(compiled.Valid());
  Vars vars;
  // Several of these paths repeat a malformed template letter for letter, so one that fell back to
  // literal comparison would be caught.
  for (const char* path : {"/", "/files", "files", "/files/x", "/files/{id", "/files/id}", "/files/{}", ""}) {
    EXPECT_FALSE(compiled.Matches(path)) << path;
    EXPECT_FALSE(compiled.Capture(path, vars)) << path;
  }
}

// Refused are templates without a leading slash, with unbalanced or nested braces, or with an
// empty variable name.
INSTANTIATE_TEST_SUITE_P(Templates, InertTemplateTest,
                         ::testing::Values("", "files", "/files/{id", "/files/id}", "/files/{}", "/files/{a{b}}",
                                           "/files/{a}}", "{id}"),
                         velk::testing::TextCaseName());

}  // namespace
}  // namespace velk::mux
