#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace velk::app {

/// Turns SIGTERM and SIGINT into a graceful shutdown: the first runs `shut_down` on a thread of its own, a second
/// ends the process at once (exit status 128 + the signal's number).
class ShutdownSignals {
 public:
  /// Blocks SIGTERM and SIGINT in the calling thread, so that every thread started later inherits the mask and
  /// the signals reach only the watcher. Call before any other thread starts.
  static void Block();

  /// Starts watching; the signals must be blocked already.
  explicit ShutdownSignals(std::function<void()> shut_down);
  /// Stops watching (the default dispositions are not restored: the process is ending).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  /// True once the first signal has come.
  bool Signalled() const { return signalled_.load(); }
  /// Waits until the shutdown started by the first signal has returned.
  void WaitForShutdown();

 private:
  void Watch();

  std::function<void()> shut_down_;
  std::atomic<bool> signalled_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards shutting_down_
  std::thread shutting_down_;
  std::thread watcher_;
};

}  // namespace velk::app
