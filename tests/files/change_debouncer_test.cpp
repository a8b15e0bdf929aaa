/*
 * Checks how folder changes gather into batches, one per storage. Add notes a changed subtree at a
 * given time, and TakeDue hands over and forgets the storages whose wait is over, with the fewest
 * subtrees that cover their changes. A batch is due once changes pause for the quiet time, or
 * after the longest wait if they do not pause. The caller passes the time in, so the tests step
 * through whole seconds without sleeping.
 */
#include "files/change_debouncer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::files {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeDebouncer::Clock;

const Clock::time_point kStart{};

// Subtrees changed at once, and the fewest that cover them.
struct CoverCase {
  std::string name;
  std::vector<std::string> changed;
  std::vector<std::string> batch;
};

class Covering : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Covering, BatchHoldsTheFewestSubtreesNoneBelowAnother) {
  ChangeDebouncer debouncer;
  for (const std::string& subtree : GetParam().changed) debouncer.Add(7, subtree, kStart);
  const std::vector<ChangeDebouncer::Batch> due = debouncer.TakeDue(kStart + 1s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].storage, 7u);
  EXPECT_EQ(due[0].subtrees, GetParam().batch);
}

INSTANTIATE_TEST_SUITE_P(
    Each, Covering,
    ::testing::Values(CoverCase{"OneFolderOverAndOver", {"photos/", "photos/", "photos/"}, {"photos/"}},
                      CoverCase{"ChildAfterParent", {"a/", "a/b/", "a/b/c/"}, {"a/"}},
                      CoverCase{"ParentAfterChildren", {"a/b/c/", "a/x/", "a/"}, {"a/"}},
                      CoverCase{"Siblings", {"a/b/", "a/c/"}, {"a/b/", "a/c/"}},
                      // "ab/" is not below "a/", though the text starts the same.
                      CoverCase{"NamePrefixIsNoAncestor", {"a/", "ab/", "a/b/"}, {"a/", "ab/"}},
                      CoverCase{"RootCoversAll", {"a/", "b/c/", "", "d/"}, {""}}),
    velk::testing::CaseName());

TEST(ChangeDebouncer, ManySubtreesFoldIntoTheirCommonAncestor) {
  ChangeDebouncer debouncer;
  // The <= makes kMostSubtrees + 1 siblings, one more than a batch keeps apart.
  for (std::size_t i = 0; i <= ChangeDebouncer::kMostSubtrees; ++i)
    debouncer.Add(1, "albums/" + std::to_string(i) + "/", kStart);
  const auto due = debouncer.TakeDue(kStart + 1s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].subtrees, std::vector<std::string>{"albums/"});
}

TEST(ChangeDebouncer, BatchIsDueOnceChangesPauseForTheQuietTime) {
  ChangeDebouncer debouncer(DebounceTimes{500ms, 2000ms});
  // A burst: one change every 100 ms for 1 s.
  for (int i = 0; i <= 10; ++i) {
    // The burst lasts 1000 ms, short of the longest wait of 2000 ms, so the quiet time alone
    // decides when this batch is due.
    debouncer.Add(1, "in/", kStart + i * 100ms);
    EXPECT_TRUE(debouncer.TakeDue(kStart + i * 100ms).empty()) << "due during the burst, at " << i * 100 << " ms";
  }
  const Clock::time_point last = kStart + 1000ms;
  EXPECT_EQ(debouncer.NextDue(), last + 500ms);
  EXPECT_TRUE(debouncer.TakeDue(last + 499ms).empty());
  EXPECT_EQ(debouncer.TakeDue(last + 500ms).size(), 1u);
  EXPECT_FALSE(debouncer.NextDue().has_value());
  EXPECT_TRUE(debouncer.TakeDue(last + 10s).empty()) << "taken once";
}

TEST(ChangeDebouncer, EndlessChangesAreDueAfterTheLongestWait) {
  ChangeDebouncer debouncer(DebounceTimes{500ms, 2000ms});
  std::size_t batches = 0;
  Clock::time_point first_due{};
  // Changes come every 100 ms, so the quiet time of 500 ms never passes. The first batch begins at
  // 0 ms and is due at 2000; the change at 2100 begins the second, due at 4100; a third, begun at
  // 4200, would be due at 6200, after the loop has ended.
  for (auto at = kStart; at < kStart + 5s; at += 100ms) {
    debouncer.Add(1, "busy/", at);
    const auto due = debouncer.TakeDue(at);
    if (!due.empty() && batches++ == 0) first_due = at;
  }
  EXPECT_EQ(first_due, kStart + 2000ms);
  EXPECT_EQ(batches, 2u) << "one batch per longest wait while the disk keeps changing";
}

TEST(ChangeDebouncer, StoragesSettleApart) {
  ChangeDebouncer debouncer(DebounceTimes{500ms, 2000ms});
  debouncer.Add(1, "a/", kStart);
  debouncer.Add(2, "b/", kStart + 400ms);
  // At 600 ms storage 1 has been quiet for 600 ms but storage 2 for only 200, so storage 2 waits
  // until 900.
  const auto first = debouncer.TakeDue(kStart + 600ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].storage, 1u);
  EXPECT_TRUE(debouncer.Waiting(2));
  debouncer.Drop(2);
  EXPECT_FALSE(debouncer.Waiting(2));
  // Well past 900 ms, so a batch that Drop had left behind would show up here.
  EXPECT_TRUE(debouncer.TakeDue(kStart + 5s).empty());
}

}  // namespace
}  // namespace velk::files
