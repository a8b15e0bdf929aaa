#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/io/on_demand_threads.hpp"
#include "platform/io/wakeup.hpp"

namespace velk::io {

/// Threads beside the event loops for work that blocks (walking a tree, reading files), at most a set number of them.
/// They start as jobs arrive and end after `linger` without one, so a pool at rest holds no thread. A job handed
/// over from a coroutine suspends it, and its loop serves others until the job is done; outside a coroutine the
/// calling thread blocks. What the job throws is thrown to the caller.
class BlockingPool {
 public:
  /// Jobs that may wait for a thread before further callers wait for room in the queue.
  static constexpr std::size_t kDefaultQueueLimit = 64;

  /// How long a thread without a job lives on.
  static constexpr std::chrono::milliseconds kDefaultLinger{1000};

  /// The threads of a pool made without a count: a quarter of the usable cores, at least 2.
  static std::size_t DefaultThreads();

  /// Runs jobs on at most `threads` threads (at least one), named `name`; at most `queue_limit` jobs (at least one)
  /// wait for a thread.
  explicit BlockingPool(std::size_t threads = DefaultThreads(), std::size_t queue_limit = kDefaultQueueLimit,
                        std::string name = "blocking", std::chrono::milliseconds linger = kDefaultLinger);
  /// Finishes every job handed over, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `job` on one of the pool's threads and returns what it returns. The job is moved into the pool and runs
  /// to its end even when the caller's coroutine is torn down meanwhile, so it must own what it uses.
  template <class Job>
  std::invoke_result_t<Job&> Run(Job job);

  /// The most threads it runs.
  std::size_t Size() const { return most_threads_; }
  /// Threads running now, for tests.
  std::size_t Running() const { return threads_.Alive(); }

 private:
  // Queues `work` (waiting for room), then waits until it has run; rethrows what it threw.
  void Hand(std::function<void()> work);
  void Work();

  const std::size_t most_threads_;
  const std::size_t queue_limit_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::shared_ptr<Wakeup>> room_waiters_;  // callers waiting for room, first come first
  bool stopping_ = false;
  std::size_t started_ = 0;  // threads that have not decided to end
  std::size_t waiting_ = 0;  // of them, those waiting for a job
  OnDemandThreads threads_;  // last: joined before the rest goes
};

template <class Job>
std::invoke_result_t<Job&> BlockingPool::Run(Job job) {
  using Result = std::invoke_result_t<Job&>;
  // Shared with the pool thread, never on the caller's stack: the caller may be gone when the job ends.
  auto held = std::make_shared<Job>(std::move(job));
  if constexpr (std::is_void_v<Result>) {
    Hand([held] { (*held)(); });
  } else {
    auto result = std::make_shared<std::optional<Result>>();
    Hand([held, result] { result->emplace((*held)()); });
    return std::move(**result);
  }
}

}  // namespace velk::io
