// The thumbnail cache: names that change with every input, atomic stores, least-recently-used eviction within the
// bound, the index rebuilt from the directory, and one maker per name at a time.

#include "media/thumbnail_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace velk::media {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents. The tests declare it before the cache,
// so it is destroyed after the cache.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velk-cache-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }
  // Returns a sorted set, so comparisons do not depend on directory order. Dot files are included,
  // which lets a leftover temporary file show up.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

std::string ReadAll(int fd) {
  std::string out(1 << 16, '\0');
  // Reading at offset 0 works wherever the descriptor's position stands. One call takes at most 64
  // KiB, enough for the small contents used here, and a failed read gives an empty string.
  const ssize_t got = ::pread(fd, out.data(), out.size(), 0);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

// A name as CacheName makes them, for a file whose inode is `n`.
std::string NameFor(std::uint64_t n) { return CacheName(CacheKey{1, "a.jpg", n, 10, 20, 256, ThumbnailFormat::kWebp}); }

TEST(CacheName, ChangesWithEachInput) {
  const CacheKey base{7, "photos/a.jpg", 1001, 5000, 1'700'000'000'123'456'789, 256, ThumbnailFormat::kWebp};
  const std::string name = CacheName(base);
  // 32 characters of name and the five of ".webp".
  EXPECT_EQ(name.size(), 32u + 5u);
  EXPECT_TRUE(name.ends_with(".webp"));
  EXPECT_EQ(CacheName(base), name) << "the same inputs give the same name";

  std::vector<std::pair<const char*, CacheKey>> changed;
  // Each variant starts from a fresh copy of the base key, so changes do not pile up from one call
  // to the next.
  auto with = [&](const char* what, auto change) {
    CacheKey key = base;
    change(key);
    changed.emplace_back(what, key);
  };
  with("storage", [](CacheKey& k) { k.storage_id = 8; });
  with("path", [](CacheKey& k) { k.relative_path = "photos/b.jpg"; });
  with("inode", [](CacheKey& k) { k.inode = 1002; });
  with("size", [](CacheKey& k) { k.size = 5001; });
  with("mtime by a nanosecond", [](CacheKey& k) { k.modified_ns += 1; });
  with("size asked", [](CacheKey& k) { k.longest_edge = 512; });
  with("format", [](CacheKey& k) { k.format = ThumbnailFormat::kJpeg; });
  // Without the lengths the path's bytes could run into the numbers after it.
  with("path and storage shifted", [](CacheKey& k) {
    k.relative_path = "photos/a.jp";
    k.storage_id = 7;
  });
  // Starting with the base name makes an insert fail when a variant collides with the base or with
  // an earlier variant.
  std::set<std::string> seen = {name};
  for (const auto& [what, key] : changed) EXPECT_TRUE(seen.insert(CacheName(key)).second) << what;
  // Index 6 is the "format" entry, so adding or moving a call above it means changing this number.
  EXPECT_TRUE(CacheName(changed[6].second).ends_with(".jpg"));
}

TEST(ThumbnailCache, StoresAtomicallyAndFindsAgain) {
  TempDir dir;
  // The thumbs directory does not exist yet, so Open has to create it.
  ThumbnailCache cache(dir.Path() + "/thumbs", 1 << 20);
  ASSERT_FALSE(cache.Open());
  const std::string name = NameFor(1);
  // A miss is a negative descriptor, not an error.
  EXPECT_LT(cache.Find(name).get(), 0);
  error::Error failure;
  // Store hands back an open descriptor to the new file, so the caller can serve it without a
  // second lookup.
  io::UniqueFd stored = cache.Store(name, "bytes", &failure);
  ASSERT_GE(stored.get(), 0) << failure.Message();
  EXPECT_EQ(ReadAll(stored.get()), "bytes");
  // Only the final name is left: no temporary file.
  EXPECT_EQ(fs::path(dir.Path() + "/thumbs").empty(), false);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path() + "/thumbs")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{name});
  std::uint64_t size = 0;
  io::UniqueFd found = cache.Find(name, &size);
  ASSERT_GE(found.get(), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(cache.Bytes(), 5u);
}

TEST(ThumbnailCache, EvictsTheLeastRecentlyUsedWithinTheBound) {
  TempDir dir;
  // Room for exactly three files of 100 bytes: reaching the bound evicts nothing, passing it does.
  ThumbnailCache cache(dir.Path(), 300);
  ASSERT_FALSE(cache.Open());
  const std::string a = NameFor(1), b = NameFor(2), c = NameFor(3), d = NameFor(4);
  const std::string hundred(100, 'x');
  for (const std::string& name : {a, b, c}) {
    ASSERT_GE(cache.Store(name, hundred).get(), 0);
    // The pause keeps the uses apart in time, so which file is the oldest is not in doubt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(cache.Bytes(), 300u);
  // A hit makes `a` the most recent: `b` is now the oldest and goes first.
  ASSERT_GE(cache.Find(a).get(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(cache.Store(d, hundred).get(), 0);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{a, c, d}));
  EXPECT_EQ(cache.Bytes(), 300u);
  EXPECT_LT(cache.Find(b).get(), 0);

  // One larger than the others pushes out as many as it takes.
  ASSERT_GE(cache.Store(b, std::string(250, 'y')).get(), 0);
  // The three files hold 300 bytes, and 250 more must fit in 300. Dropping two would still leave
  // 350, so all three go.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{b}));
  EXPECT_EQ(cache.Bytes(), 250u);
}

TEST(ThumbnailCache, RebuildsItsIndexFromTheDirectory) {
  TempDir dir;
  const std::string old_name = NameFor(1), new_name = NameFor(2);
  {
    // This cache is gone before the next one opens, so the second can learn the files and their
    // ages from the directory alone.
    ThumbnailCache first(dir.Path(), 1000);
    ASSERT_FALSE(first.Open());
    ASSERT_GE(first.Store(old_name, std::string(100, 'o')).get(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(first.Store(new_name, std::string(100, 'n')).get(), 0);
  }
  // What a crash between write and rename leaves, and a stranger that is no cache file.
  std::ofstream(dir.Path() + "/.tmp-" + old_name + "-0123456789abcdef") << "half";
  std::ofstream(dir.Path() + "/notes.txt") << "not mine";

  // The two thumbnails come to 200 bytes, over the bound of 150, so Open itself has to evict one.
  ThumbnailCache again(dir.Path(), 150);
  ASSERT_FALSE(again.Open());
  // The older one goes to keep within the smaller bound; the temporary is removed, the stranger left alone.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{new_name, "notes.txt"}));
  // The stranger's bytes are not counted towards the bound.
  EXPECT_EQ(again.Bytes(), 100u);
  EXPECT_TRUE(again.Holds(new_name));
  EXPECT_FALSE(again.Holds("notes.txt"));
}

TEST(ThumbnailCache, AFileRemovedBehindItsBackIsAMiss) {
  TempDir dir;
  ThumbnailCache cache(dir.Path(), 1000);
  ASSERT_FALSE(cache.Open());
  const std::string name = NameFor(1);
  ASSERT_GE(cache.Store(name, "abc").get(), 0);
  // Deleted without telling the cache, whose index still lists the name and its three bytes.
  fs::remove(dir.Path() + "/" + name);
  EXPECT_LT(cache.Find(name).get(), 0);
  // The failed lookup must also take the entry's size off the total, or space that is no longer
  // used would go on counting against the bound.
  EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(ThumbnailCache, ConcurrentRequestsForOneNameShareOneMaker) {
  TempDir dir;
  ThumbnailCache cache(dir.Path(), 1 << 20);
  ASSERT_FALSE(cache.Open());
  const std::string name = NameFor(1);
  std::atomic<int> makes{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  // Counts itself before blocking, so a second maker would be seen even while the first still
  // waits. The ten-second limit keeps a failing test from hanging.
  const auto make = [&] {
    ++makes;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
    MadeThumbnail made;
    made.outcome.image = "made once";
    return made;
  };
  constexpr int kCallers = 6;
  // Sized up front, so each thread writes its own element and the vector needs no lock; the
  // elements are read after the joins.
  std::vector<CacheAnswer> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { answers[i] = cache.Get(name, make); });
  // Let every caller reach the cache before the maker ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // Setting the flag under the mutex means the maker cannot check it, miss the change and then
    // sleep through the notification.
    const std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(makes.load(), 1);
  int hits = 0;
  for (const CacheAnswer& answer : answers) {
    ASSERT_EQ(answer.status, DecodeStatus::kDone);
    EXPECT_EQ(ReadAll(answer.fd.get()), "made once");
    hits += answer.hit ? 1 : 0;
  }
  // The one caller whose maker ran reports no hit; the five that shared its result do.
  EXPECT_EQ(hits, kCallers - 1);
}

TEST(ThumbnailCache, AFailureReachesTheWaitersAndIsNotStored) {
  TempDir dir;
  ThumbnailCache cache(dir.Path(), 1 << 20);
  ASSERT_FALSE(cache.Open());
  const std::string name = NameFor(1);
  std::atomic<int> makes{0};
  std::atomic<bool> release{false};
  // Holds the maker open until released, so that the second caller can arrive while the first is
  // still at work.
  const auto failing = [&] {
    ++makes;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MadeThumbnail made;
    made.outcome.status = DecodeStatus::kUnreadable;
    made.outcome.reason = "truncated";
    return made;
  };
  CacheAnswer first, second;
  std::thread a([&] { first = cache.Get(name, failing); });
  while (makes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started once the first maker is known to be running, so this caller should join it as a
  // waiter.
  std::thread b([&] { second = cache.Get(name, failing); });
  // Gives the second caller time to reach the cache. Since failures are not stored, arriving after
  // the release would run the maker again and make the count 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(makes.load(), 1);
  for (const CacheAnswer* answer : {&first, &second}) {
    EXPECT_EQ(answer->status, DecodeStatus::kUnreadable);
    EXPECT_EQ(answer->reason, "truncated");
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(ThumbnailCache, WhatIsNotCacheableIsServedButNotKept) {
  TempDir dir;
  ThumbnailCache cache(dir.Path(), 1 << 20);
  ASSERT_FALSE(cache.Open());
  const std::string name = NameFor(1);
  int makes = 0;
  const auto changed = [&] {
    ++makes;
    MadeThumbnail made;
    made.outcome.image = "from bytes that changed";
    // Tells the cache to hand the image to this caller without storing it under the name.
    made.cacheable = false;
    return made;
  };
  // The second round shows that nothing was kept: it is again no hit, and the maker runs again.
  for (int i = 0; i < 2; ++i) {
    const CacheAnswer answer = cache.Get(name, changed);
    ASSERT_EQ(answer.status, DecodeStatus::kDone);
    EXPECT_FALSE(answer.hit);
    // The answer still carries a readable descriptor, though no file appears in the directory.
    EXPECT_EQ(ReadAll(answer.fd.get()), "from bytes that changed");
  }
  EXPECT_EQ(makes, 2);
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_EQ(cache.Bytes(), 0u);
}

}  // namespace
}  // namespace velk::media
