#include "files/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files/records.hpp"

namespace velk::files {
namespace {

namespace fs = std::filesystem;

/// A temporary directory, removed with everything below it however deep (rm walks without a path limit).
class TempDir {
 public:
  /// A new directory below `parent`.
  explicit TempDir(const fs::path& parent = "/tmp") {
    std::string pattern = (parent / "velk-scan-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_.string() + "'").c_str()); }
  const fs::path& Path() const { return path_; }
  /// The root as a walk takes it: resolved, with a trailing "/".
  std::string Root() const { return fs::canonical(path_).string() + "/"; }

  void Write(const std::string& relative, std::string_view bytes = "text") const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << bytes;
  }
  void Link(const fs::path& target, const std::string& relative) const { fs::create_symlink(target, path_ / relative); }

 private:
  fs::path path_;
};

std::vector<std::string> PathsOf(const TreeWalk& walk) {
  std::vector<std::string> paths;
  for (const FoundFile& f : walk.found) paths.push_back(f.relative_path);
  return paths;
}

TreeWalk WalkAll(const std::string& root, const std::set<std::string>& known = {}, std::size_t max_new = 1000) {
  return WalkStorage(
      root, [&known](std::string_view path) { return known.contains(std::string(path)); }, max_new);
}

TEST(WalkStorage, TakesNamesInByteOrderAndEachDirectoryWhereItsNameComesUp) {
  TempDir dir;
  dir.Write("b.txt");
  dir.Write("a/z.txt");
  dir.Write("a/c/d.txt");
  dir.Write("C.txt");
  dir.Write(".hidden");
  dir.Write(".git/config");
  dir.Write("a/.cache/x");
  const TreeWalk walk = WalkAll(dir.Root());
  EXPECT_EQ(PathsOf(walk), (std::vector<std::string>{"C.txt", "a/c/d.txt", "a/z.txt", "b.txt"}));
  EXPECT_EQ(walk.figures.skipped, 0u);
  EXPECT_EQ(walk.figures.existing, 0u);
  EXPECT_FALSE(walk.figures.truncated);
}

TEST(WalkStorage, SniffsTheFileType) {
  TempDir dir;
  dir.Write("photo", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
  dir.Write("song", "ID3\x03\x00 tune");
  dir.Write("empty", "");
  const TreeWalk walk = WalkAll(dir.Root());
  ASSERT_EQ(walk.found.size(), 3u);
  EXPECT_EQ(walk.found[0].file_type, filetype_text);  // empty
  EXPECT_EQ(walk.found[1].file_type, filetype_image);
  EXPECT_EQ(walk.found[2].file_type, filetype_audio);
}

TEST(WalkStorage, StopsAtTheLimitAndCountsWhatIsKnown) {
  TempDir dir;
  for (const char* name : {"a/1", "a/2", "b/3", "b/4", "c"}) dir.Write(name);
  struct Case {
    const char* name;
    std::set<std::string> known;
    std::size_t max_new;
    std::vector<std::string> found;
    std::uint64_t existing;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"limit reached with files left", {}, 2, {"a/1", "a/2"}, 0, true},
      {"known files do not count against the limit", {"a/1", "a/2"}, 2, {"b/3", "b/4"}, 2, true},
      {"limit exactly the files left", {"a/1"}, 4, {"a/2", "b/3", "b/4", "c"}, 1, false},
      {"nothing new", {"a/1", "a/2", "b/3", "b/4", "c"}, 1, {}, 5, false},
  };
  for (const Case& c : cases) {
    const TreeWalk walk = WalkAll(dir.Root(), c.known, c.max_new);
    EXPECT_EQ(PathsOf(walk), c.found) << c.name;
    EXPECT_EQ(walk.figures.existing, c.existing) << c.name;
    EXPECT_EQ(walk.figures.truncated, c.truncated) << c.name;
  }
}

TEST(WalkStorage, EntersEachDirectoryOnceAndFollowsOnlyLinksThatStayInside) {
  TempDir outside;
  outside.Write("leak.txt");
  TempDir dir;
  const fs::path root = dir.Path();
  dir.Write("a/file.txt");
  dir.Write("b/inner/deep.txt");
  dir.Link(root, "a/up");                    // back to the root: a loop
  dir.Link(root / "a", "a/self");            // to its own directory
  dir.Link(root / "b" / "inner", "0-link");  // a directory met first through a link, later by its real name
  dir.Link(root / "a" / "file.txt", "file-link");
  dir.Link(outside.Path() / "leak.txt", "leak");
  dir.Link(outside.Path(), "leak-dir");
  dir.Link(root / "nothing", "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const TreeWalk walk = WalkAll(dir.Root());
  // "0-link" comes before "b/inner" is reached by name: the directory is walked under the link's name only.
  EXPECT_EQ(PathsOf(walk), (std::vector<std::string>{"0-link/deep.txt", "a/file.txt", "file-link"}));
  EXPECT_EQ(walk.figures.skipped, 4u);  // leak, leak-dir, dangling, pipe
}

TEST(WalkStorage, EndsEarlyWhenAskedTo) {
  TempDir dir;
  dir.Write("a");
  dir.Write("b");
  std::atomic<bool> stop{false};
  std::size_t asked = 0;
  const TreeWalk walk = WalkStorage(
      dir.Root(),
      [&](std::string_view) {
        ++asked;
        stop = true;
        return false;
      },
      10, &stop);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(PathsOf(walk), (std::vector<std::string>{"a"}));
}

// The open descriptors of the process.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Directories "d" nested `depth` deep below `base`, each of them and the base holding a file "f", made one level
// at a time below the last, as no path could name the deepest.
void MakeDeepTree(const fs::path& base, int depth) {
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 0; level <= depth; ++level) {
    const int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    if (level == depth) break;
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  ::close(at);
}

// Runs `body` on a thread with the stack of a connection's coroutine: a walk that recursed would overflow it.
template <class Body>
void OnSmallStack(Body body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  (*static_cast<Body*>(arg))();
                  return nullptr;
                },
                &body),
            0);
  ::pthread_attr_destroy(&attributes);
  ::pthread_join(thread, nullptr);
}

// Takes the tree of MakeDeepTree down a level at a time from the top, moving what is below up: rm would walk
// it, which is slow at this depth.
void RemoveDeepTree(const fs::path& base) {
  const int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (;;) {
    ::unlinkat(at, "f", 0);
    const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (below < 0) break;
    const bool deeper = ::renameat(below, "d", at, "next") == 0;
    ::unlinkat(below, "f", 0);
    ::close(below);
    ::unlinkat(at, "d", AT_REMOVEDIR);
    if (!deeper || ::renameat(at, "next", at, "d") != 0) break;
  }
  ::close(at);
}

class DeepTree : public ::testing::TestWithParam<int> {};

// Every directory's file comes after its subdirectory ("d" < "f"), so the walk needs each directory again on its
// way back up, long after it was left.
TEST_P(DeepTree, IsWalkedWholeWithFewDescriptors) {
  const int depth = GetParam();
  // Thousands of directory operations: in memory where there is room for them, not on a shared disk.
  TempDir dir(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  MakeDeepTree(dir.Path(), depth);
  const std::size_t before = OpenDescriptors();
  std::size_t most_open = 0;
  TreeWalk walk;
  OnSmallStack([&] {
    walk = WalkStorage(
        dir.Root(),
        [&](std::string_view) {
          most_open = std::max(most_open, OpenDescriptors());
          return false;
        },
        100000);
  });
  // "d/" repeated k times then "f" is 2k + 1 bytes: stored up to k = 127, skipped beyond 255 bytes.
  const std::size_t storable = std::min(depth, 127) + 1;
  ASSERT_EQ(walk.found.size(), storable);
  EXPECT_EQ(walk.figures.skipped, static_cast<std::uint64_t>(depth + 1) - storable);
  std::string deepest;
  for (std::size_t k = 0; k + 1 < storable; ++k) deepest += "d/";
  EXPECT_EQ(walk.found.front().relative_path, deepest + "f");
  EXPECT_EQ(walk.found.back().relative_path, "f");
  EXPECT_LE(most_open, before + 80) << "descriptors open during the walk";
  RemoveDeepTree(dir.Path());
}

INSTANTIATE_TEST_SUITE_P(Levels, DeepTree, ::testing::Values(190, 3000, 10000),
                         [](const ::testing::TestParamInfo<int>& level) { return std::to_string(level.param); });

}  // namespace
}  // namespace velk::files

namespace velk::files {
namespace {

// The first page of an Ogg stream whose first packet starts with `packet`.
std::string OggPage(std::string_view packet, unsigned char segments = 1) {
  std::string page("OggS\0\x02", 6);
  page.append(8 + 4 + 4 + 4, '\0');  // granule position, serial number, sequence number, checksum
  page += static_cast<char>(segments);
  for (unsigned char i = 0; i < segments; ++i) page += static_cast<char>(i + 1 == segments ? packet.size() : 255);
  page += packet;
  return page;
}

TEST(FileTypeOf, OggIsTypedByItsFirstPacket) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {OggPage(std::string_view("\x01vorbis\0\0\0\0", 11)), filetype_audio},
      {OggPage("OpusHead\x01\x02"), filetype_audio},
      {OggPage("\x7f"
               "FLAC\x01\x00"),
       filetype_audio},
      {OggPage("Speex   1.2"), filetype_audio},
      {OggPage("\x80theora\x03\x02"), filetype_video},
      {OggPage("OVP80\x01\x01"), filetype_video},
      {OggPage("\x01vorbis", 3), filetype_audio},                             // a segment table longer than one entry
      {OggPage("fishead\0"), filetype_text},                                  // a skeleton stream names no medium
      {std::string("OggS\0\x02", 6) + std::string(20, '\0'), filetype_text},  // cut short inside the page header
      {OggPage("").substr(0, 27) + "\x09", filetype_text},                    // segment table beyond the bytes read
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(FileTypeOf(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace velk::files
