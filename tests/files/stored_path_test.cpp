/*
 * Checks how a storage root and a relative path are joined, and for which relative paths
 * WhyOutsideRoot gives a reason instead of nullopt.
 */
#include "files/stored_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::files {
namespace {

TEST(JoinStoragePath, AddsOneSlashOnlyWhereTheRootLacksIt) {
  EXPECT_EQ(JoinStoragePath("/srv/files", "_private/secret.txt"), "/srv/files/_private/secret.txt");
  EXPECT_EQ(JoinStoragePath("/srv/files/", "a.txt"), "/srv/files/a.txt");
  EXPECT_EQ(JoinStoragePath("/srv/files", ""), "/srv/files/");
  // An empty root gets no slash, since "/test.txt" would be an absolute path.
  EXPECT_EQ(JoinStoragePath("", "test.txt"), "test.txt");
}

TEST(WhyOutsideRoot, JudgesEachSegment) {
  struct Case {
    std::string relative;
    std::optional<std::string> why;
  };
  // Dots count only when they fill a whole segment, so "a..b" and "..." pass. The last row needs
  // its explicit length of 10, because a plain literal would end at the NUL; it also holds ".."
  // segments, so it fixes which reason wins.
  const std::vector<Case> cases = {
      {"a.txt", std::nullopt},
      {"sub/a.txt", std::nullopt},
      {"a..b", std::nullopt},
      {"..a/b..", std::nullopt},
      {"...", std::nullopt},
      {"sub//a.txt", std::nullopt},
      {"sub/", std::nullopt},
      {"", std::nullopt},
      {"..", "it has a \"..\" segment"},
      {"../x", "it has a \"..\" segment"},
      {"a/../../x", "it has a \"..\" segment"},
      {"a/..", "it has a \"..\" segment"},
      {".", "it has a \".\" segment"},
      {"./a", "it has a \".\" segment"},
      {"a/./b", "it has a \".\" segment"},
      {"/etc/passwd", "it is absolute"},
      {std::string("a\0/../../x", 10), "it holds a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(WhyOutsideRoot(c.relative), c.why) << c.relative;
}

}  // namespace
}  // namespace velk::files
