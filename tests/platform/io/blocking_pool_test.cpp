#include "platform/io/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/coroutine_scope.hpp"

namespace velk::io {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

template <class Body>
void SpawnOn(net::io_context& loop, Body body) {
  net::spawn(
      loop,
      [body](net::yield_context yield) {
        CoroutineScope scope(yield);
        body();
      },
      net::detached);
}

TEST(BlockingPool, RunsTheJobOnAThreadOfItsOwnAndReturnsItsResult) {
  BlockingPool pool(2);
  const std::thread::id caller = std::this_thread::get_id();
  const auto ran_on = pool.Run([] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  // A move-only result and a move-only job.
  auto owned = std::make_unique<std::string>("moved in");
  std::unique_ptr<std::string> back = pool.Run([owned = std::move(owned)]() mutable { return std::move(owned); });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, "moved in");
  int touched = 0;
  pool.Run([&touched] { touched = 1; });
  EXPECT_EQ(touched, 1);
}

TEST(BlockingPool, CarriesWhatTheJobThrowsToTheCaller) {
  BlockingPool pool(1);
  try {
    pool.Run([]() -> int { throw std::runtime_error("walk failed"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "walk failed");
  }
  // The thread survives the job that threw.
  EXPECT_EQ(pool.Run([] { return 7; }), 7);
}

// The job waits for something only another coroutine of the same loop does: were the loop blocked while the job
// runs, the job would wait in vain.
TEST(BlockingPool, ACoroutineCallersLoopServesOthersWhileTheJobRuns) {
  BlockingPool pool(1);
  net::io_context loop(1);
  std::promise<void> served;
  std::future<void> other_served = served.get_future();
  bool job_saw_other = false;
  bool caller_resumed = false;
  SpawnOn(loop, [&] {
    job_saw_other = pool.Run([&] { return other_served.wait_for(10s) == std::future_status::ready; });
    caller_resumed = true;
  });
  SpawnOn(loop, [&] { served.set_value(); });
  loop.run_for(20s);
  EXPECT_TRUE(job_saw_other);
  EXPECT_TRUE(caller_resumed);
}

// The caller's loop goes away while its job runs, as at the end of a shutdown that cut the request off: the
// coroutine is unwound, and the job, finishing later, must not reach back into the loop that is gone.
TEST(BlockingPool, ACallerTornDownWhileItsJobRunsLeavesItsLoopAlone) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> finish;
  std::shared_future<void> finishing = finish.get_future().share();
  bool resumed = false;
  {
    auto loop = std::make_unique<net::io_context>(1);
    SpawnOn(*loop, [&] {
      pool.Run([&started, finishing] {
        started.set_value();
        finishing.wait_for(10s);
      });
      resumed = true;
    });
    std::future<void> job_started = started.get_future();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (job_started.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      loop->run_for(10ms);
    ASSERT_EQ(job_started.wait_for(0s), std::future_status::ready);
  }
  finish.set_value();
  EXPECT_EQ(pool.Run([] { return 1; }), 1);  // the job has ended and the pool goes on
  EXPECT_FALSE(resumed);
}

// One thread and room for one queued job: the other callers wait for room, suspended, and every job still runs.
TEST(BlockingPool, CallersBeyondTheQueueLimitWaitForRoom) {
  BlockingPool pool(1, 1);
  net::io_context loop(1);
  constexpr int kCallers = 6;
  std::atomic<int> ran{0};
  std::vector<int> results(kCallers, -1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kCallers; ++i) {
    SpawnOn(loop, [&, i] {
      results[static_cast<std::size_t>(i)] = pool.Run([&, i] {
        released.wait_for(10s);
        ++ran;
        return i;
      });
    });
  }
  SpawnOn(loop, [&] { release.set_value(); });
  loop.run_for(20s);
  EXPECT_EQ(ran.load(), kCallers);
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i);
}

TEST(BlockingPool, PlainThreadsShareThePool) {
  BlockingPool pool(2, 2);
  std::atomic<int> sum{0};
  std::vector<std::thread> callers;
  for (int i = 1; i <= 8; ++i) callers.emplace_back([&, i] { sum += pool.Run([i] { return i; }); });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(sum.load(), 36);
}

TEST(BlockingPool, DefaultsToAtLeastTwoThreads) {
  EXPECT_GE(BlockingPool::DefaultThreads(), 2u);
  EXPECT_EQ(BlockingPool(3).Size(), 3u);
  EXPECT_EQ(BlockingPool(0).Size(), 1u);
}

// Waits, bounded, until `pool` runs `count` threads.
bool RunsWithin(const BlockingPool& pool, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pool.Running() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pool.Running() == count;
}

// Threads start as jobs arrive, never more than the most, carry the pool's name, and end once idle: a pool at rest
// holds none, and one that has shrunk serves again.
TEST(BlockingPool, StartsThreadsOnDemandAndEndsThemWhenIdle) {
  BlockingPool pool(2, 8, "test-pool", 50ms);
  EXPECT_EQ(pool.Running(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    std::vector<std::string> names(3);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] {
        pool.Run([&, i] {
          std::array<char, 16> name{};
          ::pthread_getname_np(::pthread_self(), name.data(), name.size());
          names[i] = name.data();
          ++inside;
          released.wait_for(10s);
        });
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(inside.load(), 2);  // the third waits for a thread: no more than two start
    EXPECT_EQ(pool.Running(), 2u);
    release.set_value();
    for (std::thread& caller : callers) caller.join();
    for (const std::string& name : names) EXPECT_EQ(name, "test-pool");
    EXPECT_TRUE(RunsWithin(pool, 0, 10s)) << pool.Running() << " threads still running";
  }
  EXPECT_EQ(pool.Run([] { return 5; }), 5);
}

}  // namespace
}  // namespace velk::io
