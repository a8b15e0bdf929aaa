#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "media/decoder.hpp"
#include "media/observer.hpp"
#include "media/record_file.hpp"
#include "platform/io/on_demand_threads.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::media {

/// Gathers the facts of records added or changed, on threads of its own (at most a set number, started as records
/// arrive and ended after a spell without any, so that none is left at rest): a record waits in a queue bounded in
/// memory, and its row in `file_media` says 'pending' while its facts are read, so that a restart picks it up again.
/// A record whose file has not changed since its row was written (same version) is not read again.
class Gatherer {
 public:
  /// The most record IDs kept waiting in memory; beyond it the queue is dropped and the table is swept instead.
  static constexpr std::size_t kQueueLimit = 10'000;
  /// Records arriving closer together than this (a scan's batches) are left waiting until the arrivals pause, so
  /// that reading their facts does not slow the scan that writes them...
  static constexpr std::chrono::milliseconds kQuiet{150};
  /// ...but none waits longer than this.
  static constexpr std::chrono::milliseconds kLongestHold{3000};
  /// How long a thread without a record lives on.
  static constexpr std::chrono::milliseconds kLinger{1000};

  Gatherer(sql::Pool& pool, const FileRoots& roots, Decoder& decoder, MediaObserver* observer, std::size_t threads = 2);
  /// Stops the threads once their current record is done.
  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  /// Starts gathering, with the records that want facts (no row yet, or left pending).
  void Start();
  /// Queues the records `ids`; returns at once.
  void Enqueue(const std::vector<std::uint64_t>& ids);
  /// Reads the facts of the record `id` now, on the calling thread.
  void Gather(std::uint64_t id);
  /// Records queued or being read.
  std::size_t Pending() const;
  /// Threads running now, for tests.
  std::size_t Threads() const { return threads_.Alive(); }

 private:
  void Work();
  void Sweep();
  void Report();
  // Under mutex_: starts the threads the waiting work wants, up to the most.
  void StartThreads();

  sql::Pool& pool_;
  const FileRoots& roots_;
  Decoder& decoder_;
  MediaObserver* observer_;
  const std::size_t thread_count_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::uint64_t> queue_;
  std::chrono::steady_clock::time_point last_arrival_;
  std::chrono::steady_clock::time_point first_waiting_;  // when the queue last went from empty to not
  std::unordered_set<std::uint64_t> queued_;
  std::unordered_set<std::uint64_t> busy_;
  std::unordered_set<std::uint64_t> again_;  // asked for while busy: read once more when done
  bool sweep_ = true;
  bool sweeping_ = false;
  bool stopping_ = false;
  bool started_ = false;
  std::size_t running_ = 0;      // threads that have not decided to end
  std::size_t waiting_ = 0;      // of them, those not reading a record (or about to wait)
  io::OnDemandThreads threads_;  // last: joined before the rest goes
};

}  // namespace velk::media
