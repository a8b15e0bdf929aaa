/*
 * Checks how a storage path is resolved and held to the configured roots, on a real directory tree
 * with a symbolic link in it. Check gives the form of a path to store, and Confine resolves a
 * stored root again at the time of use. The tests change the link between calls to show that an
 * earlier approval doesn't carry over.
 */
#include "files/storage_roots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::files {
namespace {

namespace stdfs = std::filesystem;

// `roots/media` inside the storage roots, reached also through the link `roots/link`; `elsewhere` outside them.
class StorageRootsConfine : public ::testing::Test {
 protected:
  StorageRootsConfine() {
    std::string pattern = (stdfs::temp_directory_path() / "velk-roots-XXXXXX").string();
    // Resolved at once because the results are compared as strings: a temporary directory that is
    // itself reached through a link would never match the resolved paths returned.
    base_ = stdfs::canonical(::mkdtemp(pattern.data()));
    stdfs::create_directories(base_ / "roots" / "media");
    stdfs::create_directories(base_ / "elsewhere");
    // The relative target is read from the link's own directory, so it means `roots/media`.
    stdfs::create_directory_symlink("media", base_ / "roots" / "link");
  }
  ~StorageRootsConfine() override {
    // The error_code overload reports a failure without throwing, which a destructor must not do.
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }

  std::string Dir(const std::string& relative) const { return (base_ / relative).string() + "/"; }
  void Retarget(const std::string& to) const {
    // Removes the link itself, not its target, and has to come first: creating a link over an
    // existing name fails.
    stdfs::remove(base_ / "roots" / "link");
    stdfs::create_directory_symlink(base_ / to, base_ / "roots" / "link");
  }

  stdfs::path base_;
};

TEST_F(StorageRootsConfine, StoresTheRealDirectory) {
  const StorageRoots roots((base_ / "roots").string());
  EXPECT_EQ(roots.Check(Dir("roots/link")).stored, Dir("roots/media"));
  // Asked without a trailing slash, the path is still stored with one, so both spellings give the
  // same string.
  EXPECT_EQ(roots.Check((base_ / "roots" / "media").string()).stored, Dir("roots/media"));
}

TEST_F(StorageRootsConfine, ARootRetargetedOutsideTheRootsIsRefused) {
  const StorageRoots roots((base_ / "roots").string());
  const auto before = roots.Confine(Dir("roots/link"), false);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->root, Dir("roots/media"));
  EXPECT_EQ(before->also_allowed, std::vector<std::string>{Dir("roots")});

  // The path string and `roots` stay the same from here on; only the link's target changes, so the
  // refusal shows that Confine resolves on each call.
  Retarget("elsewhere");
  const auto after = roots.Confine(Dir("roots/link"), false);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.refusal().kind, fs::RefusalKind::kOutside);
  // The program's own fixed root is not held to the roots; nor is any root when none are configured.
  EXPECT_EQ(roots.Confine(Dir("roots/link"), true)->root, Dir("elsewhere"));
  EXPECT_EQ(StorageRoots().Confine(Dir("roots/link"), false)->root, Dir("elsewhere"));
}

TEST_F(StorageRootsConfine, AMissingRootIsASystemError) {
  const StorageRoots roots((base_ / "roots").string());
  const auto missing = roots.Confine(Dir("roots/nothing"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.refusal().kind, fs::RefusalKind::kSystemError);
  EXPECT_EQ(missing.refusal().error_number, ENOENT);
}

}  // namespace
}  // namespace velk::files
