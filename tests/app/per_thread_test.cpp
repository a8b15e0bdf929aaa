#include "app/per_thread.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace velk::app {
namespace {

TEST(PerThread, EachThreadGetsItsOwnAndKeepsIt) {
  PerThread<int> values([] { return 0; });
  int* mine = values.With([](int& v) { return &v; });
  EXPECT_EQ(values.With([](int& v) { return &v; }), mine);

  constexpr int kThreads = 8;
  std::vector<int*> theirs(kThreads);
  std::vector<char> stable(kThreads);  // not vector<bool>: its bits share words across threads
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        theirs[i] = values.With([](int& v) { return &v; });
        stable[i] = values.With([](int& v) { return &v; }) == theirs[i];
      });
  }
  std::set<int*> distinct(theirs.begin(), theirs.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), kThreads + 1u);
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(stable[i]) << i;
  EXPECT_EQ(values.Size(), kThreads + 1u);
}

TEST(PerThread, ThreadsBeyondTheSlotsShareCorrectly) {
  PerThread<long, 2> counters([] { return 0L; });
  long* first = counters.With([](long& v) { return &v; });  // this thread takes the first slot
  long* second = nullptr;
  std::latch second_claimed(1);
  std::latch workers_done(1);
  long second_total = 0;
  std::jthread holder([&] {  // holds the second slot, and its thread id, until the workers are done
    second = counters.With([](long& v) { return &v; });
    second_claimed.count_down();
    workers_done.wait();
    second_total = counters.With([](long& v) { return v; });
  });
  second_claimed.wait();
  ASSERT_NE(first, second);

  constexpr int kThreads = 6;
  constexpr int kIncrements = 20000;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        for (int n = 0; n < kIncrements; ++n) counters.With([](long& v) { ++v; });
      });
  }
  workers_done.count_down();
  holder.join();
  EXPECT_EQ(counters.Size(), 2u);
  // Every increment landed in one of the two slots; none was lost to a race between threads sharing one.
  EXPECT_EQ(counters.With([](long& v) { return v; }) + second_total, long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace velk::app
