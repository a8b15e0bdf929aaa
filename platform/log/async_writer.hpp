#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velk::log {

/// Writes log entries on a thread of its own, so that the caller never waits for the descriptor: each entry with one
/// WriteWhole, in the order queued.
class AsyncWriter {
 public:
  /// Starts the writer thread; entries go to `fd` until SetOutput names another descriptor.
  explicit AsyncWriter(int fd);
  /// Not copyable.
  AsyncWriter(const AsyncWriter&) = delete;
  /// Not copyable.
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  /// Writes what is still queued, then ends the thread.
  ~AsyncWriter();

  /// Queues `entry`, written as it is, for the current output; returns at once.
  void Write(std::string entry);
  /// Blocks until every entry queued so far has been written.
  void Flush();
  /// Sets the descriptor later entries go to; entries already queued keep theirs.
  void SetOutput(int fd) { fd_.store(fd); }
  /// The descriptor an entry queued now goes to.
  int Output() const { return fd_.load(); }

 private:
  void Run();

  std::atomic<int> fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::pair<int, std::string>> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace velk::log
