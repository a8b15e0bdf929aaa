/*
 * Tests the cache that remembers, per request path, whether to serve a file, redirect or pass on.
 * The tests store decisions and look them up with times they choose themselves, so expiry can be
 * checked to the nanosecond without waiting. Size and OpenFiles show what the cache holds, while
 * weak pointers and a descriptor check show whether an evicted file is really released or still
 * held by a request.
 */
#include "app/static_lookup_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using Clock = StaticLookupCache::Clock;
using Kind = StaticLookup::Kind;

// The limits are small so that a few entries reach them. Served files are counted against
// max_open_files, apart from the other decisions, which is why the cache can hold max_decisions +
// 1 entries when one of them is a file.
constexpr StaticLookupLimits kLimits{.validity = 1s, .max_decisions = 3, .max_open_files = 2, .max_path_bytes = 16};

StaticLookup PassOn() { return StaticLookup{}; }

// Opening /dev/null gives a real descriptor without needing a file on disk; the name is what tells
// the entries apart.
StaticLookup Serve(const std::string& name) {
  return StaticLookup{
      Kind::kServe, std::make_shared<const StaticFile>(StaticFile{io::UniqueFd(::open("/dev/null", O_RDONLY)), name})};
}

// fcntl with F_GETFD changes nothing and fails for a descriptor that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class StaticLookupCacheTest : public ::testing::Test {
 protected:
  StaticLookupCache cache_{kLimits};
  // An arbitrary starting point: the tests pass every time explicitly as an offset from it.
  Clock::time_point t0_ = Clock::now();
};

TEST_F(StaticLookupCacheTest, FindsWhatWasStored) {
  EXPECT_EQ(cache_.Find("/a", t0_), nullptr);
  cache_.Store("/a", PassOn(), t0_);
  cache_.Store("/b", Serve("b"), t0_);
  cache_.Store("/c", StaticLookup{Kind::kRedirect, nullptr}, t0_);

  const StaticLookup* a = cache_.Find("/a", t0_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, Kind::kPassOn);
  const StaticLookup* b = cache_.Find("/b", t0_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, Kind::kServe);
  EXPECT_EQ(b->file->name, "b");
  const StaticLookup* c = cache_.Find("/c", t0_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, Kind::kRedirect);
  EXPECT_EQ(cache_.Find("/a/", t0_), nullptr) << "paths are kept as sent";
}

TEST_F(StaticLookupCacheTest, DecisionsExpireAfterTheValidity) {
  cache_.Store("/a", PassOn(), t0_);
  cache_.Store("/b", Serve("b"), t0_);
  EXPECT_NE(cache_.Find("/a", t0_ + kLimits.validity - 1ns), nullptr);
  EXPECT_NE(cache_.Find("/b", t0_ + kLimits.validity - 1ns), nullptr) << "a hit does not extend the validity";
  // The validity ends exactly at its limit: 1ns earlier the decision is found, at t0_ + 1s it is
  // not. These lookups are also what removes the entries, so the counts below must come after
  // them.
  EXPECT_EQ(cache_.Find("/a", t0_ + kLimits.validity), nullptr);
  EXPECT_EQ(cache_.Find("/b", t0_ + kLimits.validity), nullptr);
  EXPECT_EQ(cache_.Size(), 0u) << "expired decisions are dropped";
  EXPECT_EQ(cache_.OpenFiles(), 0u);

  cache_.Store("/a", PassOn(), t0_ + 5s);
  EXPECT_NE(cache_.Find("/a", t0_ + 5s + kLimits.validity - 1ns), nullptr) << "a new decision is valid anew";
}

TEST_F(StaticLookupCacheTest, LeastRecentlyUsedDecisionMakesRoom) {
  cache_.Store("/1", PassOn(), t0_);
  cache_.Store("/2", PassOn(), t0_);
  cache_.Store("/3", PassOn(), t0_);
  ASSERT_NE(cache_.Find("/1", t0_), nullptr);  // now /2 is the least recently used
  cache_.Store("/4", PassOn(), t0_);
  EXPECT_EQ(cache_.Size(), kLimits.max_decisions);
  EXPECT_NE(cache_.Find("/1", t0_), nullptr);
  EXPECT_EQ(cache_.Find("/2", t0_), nullptr);
  EXPECT_NE(cache_.Find("/3", t0_), nullptr);
  EXPECT_NE(cache_.Find("/4", t0_), nullptr);
}

TEST_F(StaticLookupCacheTest, ManyMissesStayBoundedAndKeepTheOpenFiles) {
  cache_.Store("/index.html", Serve("index"), t0_);
  for (int i = 0; i < 10000; ++i) cache_.Store("/missing" + std::to_string(i), PassOn(), t0_);
  // The 10000 misses compete for three places among themselves, and the file keeps its own, which
  // makes four entries.
  EXPECT_EQ(cache_.Size(), kLimits.max_decisions + 1);
  ASSERT_NE(cache_.Find("/index.html", t0_), nullptr) << "misses pushed out an open file";
  EXPECT_EQ(cache_.Find("/missing0", t0_), nullptr);
  EXPECT_NE(cache_.Find("/missing9999", t0_), nullptr);
}

TEST_F(StaticLookupCacheTest, OpenFilesAreBoundedAndClosedWhenNoRequestHoldsThem) {
  StaticLookup a = Serve("a");
  // A weak pointer watches the file without keeping it open, and the move on the next line leaves
  // no other owner in the test. Once the cache drops /a, it must expire.
  const std::weak_ptr<const StaticFile> a_file = a.file;
  cache_.Store("/a", std::move(a), t0_);
  cache_.Store("/b", Serve("b"), t0_);
  // A request still serving /b holds it across its eviction.
  const std::shared_ptr<const StaticFile> serving_b = cache_.Find("/b", t0_)->file;
  cache_.Store("/c", Serve("c"), t0_);  // /a is the least recently used file
  cache_.Store("/d", Serve("d"), t0_);  // then /b
  EXPECT_EQ(cache_.OpenFiles(), kLimits.max_open_files);
  EXPECT_EQ(cache_.Find("/a", t0_), nullptr);
  EXPECT_EQ(cache_.Find("/b", t0_), nullptr);
  EXPECT_TRUE(a_file.expired()) << "an evicted file no request holds stays open";
  // Eviction gives up only the cache's share of the file, so the descriptor stays open until the
  // request lets go of its own.
  EXPECT_TRUE(IsOpen(serving_b->fd.get()));
  EXPECT_EQ(serving_b->name, "b");
}

TEST_F(StaticLookupCacheTest, StoreReplacesAndForgetDrops) {
  cache_.Store("/a", Serve("a"), t0_);
  const std::weak_ptr<const StaticFile> a_file = cache_.Find("/a", t0_)->file;
  cache_.Store("/a", PassOn(), t0_);
  // Replacing a served file with another kind of decision must release the file and lower the open
  // count, while the entry itself still counts once.
  EXPECT_TRUE(a_file.expired());
  EXPECT_EQ(cache_.OpenFiles(), 0u);
  EXPECT_EQ(cache_.Size(), 1u);
  EXPECT_EQ(cache_.Find("/a", t0_)->kind, Kind::kPassOn);

  cache_.Store("/a", Serve("a2"), t0_);
  EXPECT_EQ(cache_.OpenFiles(), 1u);
  EXPECT_EQ(cache_.Size(), 1u);
  EXPECT_EQ(cache_.Find("/a", t0_)->file->name, "a2");

  cache_.Forget("/a");
  // Forgetting a path that was never stored has no effect.
  cache_.Forget("/never");
  EXPECT_EQ(cache_.Find("/a", t0_), nullptr);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(cache_.OpenFiles(), 0u);
}

TEST_F(StaticLookupCacheTest, LongPathsAreNotKept) {
  // The slash counts too: 1 + 15 gives exactly the 16 bytes allowed, and one more byte is over the
  // limit.
  const std::string at_limit = "/" + std::string(kLimits.max_path_bytes - 1, 'a');
  const std::string over_limit = at_limit + "a";
  cache_.Store(at_limit, PassOn(), t0_);
  cache_.Store(over_limit, PassOn(), t0_);
  EXPECT_NE(cache_.Find(at_limit, t0_), nullptr);
  EXPECT_EQ(cache_.Find(over_limit, t0_), nullptr);
  EXPECT_EQ(cache_.Size(), 1u);
}

// With no room at all, Store must drop the new entry itself rather than look for an older one to
// evict.
TEST(StaticLookupCache, ZeroCapacityKeepsNothing) {
  StaticLookupCache cache({.validity = 1s, .max_decisions = 0, .max_open_files = 0, .max_path_bytes = 16});
  const auto now = Clock::now();
  cache.Store("/a", PassOn(), now);
  cache.Store("/b", Serve("b"), now);
  EXPECT_EQ(cache.Find("/a", now), nullptr);
  EXPECT_EQ(cache.Find("/b", now), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace velk::app
