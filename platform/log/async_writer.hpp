#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::log {

/// Writes log entries on a thread of its own, so that the caller never waits for the descriptor: in the order queued,
/// each entry whole, consecutive entries for one descriptor joined into one WriteWhole of at most PIPE_BUF bytes. The
/// queue holds at most `capacity` bytes; an entry that does not fit is dropped and counted, and once writing catches
/// up, one line "N log lines dropped" marks the gap on that descriptor.
class AsyncWriter {
 public:
  /// Bytes of entries the queue holds by default.
  static constexpr std::size_t kDefaultCapacity = 8 * 1024 * 1024;

  /// Starts the writer thread; entries go to `fd` until SetOutput names another descriptor.
  explicit AsyncWriter(int fd, std::size_t capacity = kDefaultCapacity);
  /// Not copyable.
  AsyncWriter(const AsyncWriter&) = delete;
  /// Not copyable.
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  /// Writes what is still queued, then ends the thread.
  ~AsyncWriter();

  /// Queues `entry`, written as it is, for the current output; returns at once. False: dropped, the queue was full.
  bool Write(std::string entry) { return WriteTo(fd_.load(), std::move(entry)); }
  /// Queues `entry` for `fd`; returns at once. False: dropped, the queue was full.
  bool WriteTo(int fd, std::string entry);
  /// Blocks until every entry queued so far has been written, with the notice of any gap.
  void Flush();
  /// Flush for at most `limit`; false when entries were still unwritten then.
  bool FlushFor(std::chrono::milliseconds limit);
  /// Sets the descriptor later entries go to; entries already queued keep theirs.
  void SetOutput(int fd) { fd_.store(fd); }
  /// The descriptor an entry queued now goes to.
  int Output() const { return fd_.load(); }
  /// Entries dropped so far because the queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  /// Bytes queued and not yet written, those being written included.
  std::size_t QueuedBytes() const { return unwritten_bytes_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    int fd;
    std::string bytes;
  };
  // Entries dropped for one descriptor since its last notice.
  struct Gap {
    int fd;
    std::uint64_t lines;
  };

  void Run();
  void WriteBatch(const std::vector<Entry>& batch);
  // These run with mutex_ held.
  void Enqueue(int fd, std::string bytes);
  void EnqueueGapNotice(int fd);
  void EnqueueGapNotices();
  std::uint64_t FlushTarget();

  const std::size_t capacity_;
  std::atomic<int> fd_;
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Entry> queue_;  // swapped with the writer's batch, so both keep their capacity
  // Counted from queueing until written: the writer lowers it line by line, without the lock.
  std::atomic<std::size_t> unwritten_bytes_{0};
  std::vector<Gap> gaps_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t wanted_ = 0;  // what a Flush waits for
  bool gathering_ = false;    // the writer is writing or gathering the next batch: no caller wakes it
  bool stopping_ = false;
  std::string joined_;  // the writer's
  std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace velk::log
