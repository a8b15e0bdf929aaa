#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::io {

/// Lets one waiter sleep until another thread wakes it or a deadline passes, as a condition variable would: a
/// coroutine is suspended on its loop, a plain thread is blocked. Waiter and waker share one mutex of the caller's.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  /// A wakeup for the calling coroutine, or for the calling thread outside coroutines.
  static std::shared_ptr<Wakeup> ForCaller();

  /// Unlocks `lock`, sleeps until Wake() or `deadline`, then locks it again; true when woken.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  /// Wakes the waiter (now or when it comes to wait); call with the waiter's mutex held. Any thread.
  void Wake();

 private:
  struct Private {};

 public:
  /// Use ForCaller.
  Wakeup(Private, std::optional<boost::asio::any_io_executor> loop);

 private:
  std::optional<boost::asio::any_io_executor> loop_;  // set for a coroutine
  std::optional<boost::asio::steady_timer> timer_;
  std::condition_variable woken_signal_;
  bool woken_ = false;
};

}  // namespace velk::io
