/*
 * Checks that a storage root is judged by the directory it really leads to at the time of each
 * request, not by its spelling or by an earlier answer. The fixtures build a throwaway tree, and a
 * `StorageRoots` made for its `roots` directory turns a path into a confinement, which
 * `OpenConfined` then uses to open a file. The tests of change keep one `StorageRoots` object
 * across an edit of the tree, so a result kept from before the edit would show up as a wrong
 * outcome.
 */
#include "files/storage_roots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fs/confined_open.hpp"
#include "tests/support/case_name.hpp"

namespace velk::files {
namespace {

namespace stdfs = std::filesystem;

// `roots/media` inside the storage roots, reached also through the link `roots/link`; `elsewhere` outside them.
class StorageRootsConfine : public ::testing::Test {
 protected:
  // The base is made canonical because the tests compare whole path strings with resolved ones,
  // and the temporary directory may itself lie behind a link. The target "media" is relative, so
  // it is resolved from the directory holding the link and leads to `roots/media`.
  StorageRootsConfine() {
    std::string pattern = (stdfs::temp_directory_path() / "velk-roots-XXXXXX").string();
    base_ = stdfs::canonical(::mkdtemp(pattern.data()));
    stdfs::create_directories(base_ / "roots" / "media");
    stdfs::create_directories(base_ / "elsewhere");
    stdfs::create_directory_symlink("media", base_ / "roots" / "link");
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  // Links are removed as links, not followed.
  ~StorageRootsConfine() override {
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }

  std::string Dir(const std::string& relative) const { return (base_ / relative).string() + "/"; }
  // `to` is relative to the base, but the new link holds an absolute target. The old link has to
  // go first, as creating a link over an existing name fails.
  void Retarget(const std::string& to) const {
    stdfs::remove(base_ / "roots" / "link");
    stdfs::create_directory_symlink(base_ / to, base_ / "roots" / "link");
  }

  stdfs::path base_;
};

// The same directory given through the link with a trailing "/" and by its real name without one
// must come out as one stored form, resolved and ending in "/".
TEST_F(StorageRootsConfine, StoresTheRealDirectory) {
  const StorageRoots roots((base_ / "roots").string());
  EXPECT_EQ(roots.Check(Dir("roots/link")).stored, Dir("roots/media"));
  EXPECT_EQ(roots.Check((base_ / "roots" / "media").string()).stored, Dir("roots/media"));
}

TEST_F(StorageRootsConfine, ARootRetargetedOutsideTheRootsIsRefused) {
  const StorageRoots roots((base_ / "roots").string());
  const auto before = roots.Confine(Dir("roots/link"), false);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->root, Dir("roots/media"));
  EXPECT_EQ(before->also_allowed, std::vector<std::string>{Dir("roots")});

  Retarget("elsewhere");
  const auto after = roots.Confine(Dir("roots/link"), false);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.refusal().kind, fs::RefusalKind::kOutside);
  // The program's own fixed root is not held to the roots; nor is any root when none are configured.
  EXPECT_EQ(roots.Confine(Dir("roots/link"), true)->root, Dir("elsewhere"));
  EXPECT_EQ(StorageRoots().Confine(Dir("roots/link"), false)->root, Dir("elsewhere"));
}

// The path lies below the roots by name, so the refusal must carry the system's error and not be
// reported as outside.
TEST_F(StorageRootsConfine, AMissingRootIsASystemError) {
  const StorageRoots roots((base_ / "roots").string());
  const auto missing = roots.Confine(Dir("roots/nothing"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.refusal().kind, fs::RefusalKind::kSystemError);
  EXPECT_EQ(missing.refusal().error_number, ENOENT);
}

// `roots/media` and `roots/other` inside the storage roots, `elsewhere` outside them, each holding an `a.txt` that
// names its directory. A storage stored as `roots/media` is confined, the tree is changed, and the next request must
// see the change as a fresh resolve would.
struct ChangeCase {
  std::string name;
  std::function<void(const stdfs::path& base)> change;
  bool fixed_root = false;
  std::string outcome;  // what a.txt holds, "outside", or "error: <errno name>"
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class StorageRootsChange : public StorageRootsConfine, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  // The base fixture's constructor has already made two of these directories, which
  // `create_directories` accepts. Each file holds the last part of its directory's path:
  // "roots/other" gives "other".
  StorageRootsChange() {
    for (const char* dir : {"roots/media", "roots/other", "elsewhere"}) {
      stdfs::create_directories(base_ / dir);
      std::ofstream(base_ / dir / "a.txt") << stdfs::path(dir).filename().string();
    }
  }

  // Either step may refuse, and both refusals go through `Describe`, so an expected outcome
  // doesn't tell which step gave it.
  std::string Outcome(const StorageRoots& roots, bool fixed_root) const {
    const auto where = roots.Confine(Dir("roots/media"), fixed_root);
    if (!where.ok()) return Describe(where.refusal());
    const auto opened = fs::OpenConfined(where.value(), "a.txt");
    if (!opened.ok()) return Describe(opened.refusal());
    std::string content(64, '\0');
    const ssize_t n = ::pread(opened->fd.get(), content.data(), content.size(), 0);
    // Cuts the buffer to the bytes read, as the padding zeros would make the comparison fail. A
    // failed read gives an empty string.
    content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return content;
  }

  static std::string Describe(const fs::Refusal& refusal) {
    if (refusal.kind == fs::RefusalKind::kOutside) return "outside";
    return std::string("error: ") + ::strerrorname_np(refusal.error_number);
  }
};

TEST_P(StorageRootsChange, IsSeenByTheNextRequest) {
  const ChangeCase& c = GetParam();
  const StorageRoots roots((base_ / "roots").string());
  // This first request must succeed before the change, so that anything kept from it is in place
  // when the second one is made.
  ASSERT_EQ(Outcome(roots, c.fixed_root), "media");
  c.change(base_);
  EXPECT_EQ(Outcome(roots, c.fixed_root), c.outcome);
}

// The old directory is moved aside with its `a.txt` intact, so a request still using it would read
// "media" and fail the comparison.
void ReplaceByLink(const stdfs::path& base, const std::string& target) {
  stdfs::rename(base / "roots" / "media", base / "media-before");
  stdfs::create_directory_symlink(base / target, base / "roots" / "media");
}

INSTANTIATE_TEST_SUITE_P(
    StorageRoots, StorageRootsChange,
    ::testing::Values(ChangeCase{"unchanged", [](const stdfs::path&) {}, false, "media"},
                      ChangeCase{"content_replaced",
                                 [](const stdfs::path& base) {
                                   // Removing the file first makes the second write create a new
                                   // file instead of rewriting the old one, whose open descriptors
                                   // would still read "media".
                                   stdfs::remove(base / "roots" / "media" / "a.txt");
                                   std::ofstream(base / "roots" / "media" / "a.txt") << "new";
                                 },
                                 false, "new"},
                      ChangeCase{"root_replaced_by_a_link_outside",
                                 [](const stdfs::path& base) { ReplaceByLink(base, "elsewhere"); }, false, "outside"},
                      ChangeCase{"root_replaced_by_a_link_inside",
                                 [](const stdfs::path& base) { ReplaceByLink(base, "roots/other"); }, false, "other"},
                      ChangeCase{"fixed_root_replaced_by_a_link_outside",
                                 [](const stdfs::path& base) { ReplaceByLink(base, "elsewhere"); }, true, "elsewhere"},
                      ChangeCase{"storage_roots_replaced_by_a_link",
                                 [](const stdfs::path& base) {
                                   // `roots/media` still leads to the same file by name, but its
                                   // real path is now below `roots-before`, hence "outside".
                                   stdfs::rename(base / "roots", base / "roots-before");
                                   stdfs::create_directory_symlink(base / "roots-before", base / "roots");
                                 },
                                 false, "outside"},
                      ChangeCase{"root_removed",
                                 [](const stdfs::path& base) { stdfs::remove_all(base / "roots" / "media"); }, false,
                                 "error: ENOENT"},
                      ChangeCase{"root_replaced_by_a_file",
                                 [](const stdfs::path& base) {
                                   // The name exists again but as a regular file, which sets this
                                   // case's ENOTDIR apart from the ENOENT of a removed root.
                                   stdfs::remove_all(base / "roots" / "media");
                                   std::ofstream(base / "roots" / "media") << "file";
                                 },
                                 false, "error: ENOTDIR"}),
    testing::CaseName());

}  // namespace
}  // namespace velk::files
