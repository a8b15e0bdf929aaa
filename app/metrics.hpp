#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "files/storage_watcher.hpp"
#include "media/observer.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/log/outputs.hpp"
#include "platform/sql/pool.hpp"

namespace velk::app {

/// Number of shards of a sharded metric: threads spread over them, so that counting rarely bounces a cache line
/// between cores.
inline constexpr std::size_t kMetricShards = 16;

/// The shard the calling thread counts in.
std::size_t ShardOfThisThread();

/// A counter (or, with negative steps, a gauge) split into per-core-ish shards; read by summing them.
class ShardedCounter {
 public:
  /// Adds `step` in the calling thread's shard.
  void Add(std::int64_t step) {
    shards_[ShardOfThisThread()].value.fetch_add(static_cast<std::uint64_t>(step), std::memory_order_relaxed);
  }
  /// The sum over the shards.
  std::int64_t Sum() const;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Shard, kMetricShards> shards_{};
};

/// A latency histogram kept in sharded atomics: observing takes no lock and shares no cache line with other cores.
class LatencyHistogram {
 public:
  /// Upper bounds of the buckets, in seconds; a last bucket takes everything above.
  static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  /// Counts one observation.
  void Observe(std::chrono::nanoseconds value);
  /// Observations per bucket (not cumulative), the last one above every bound.
  std::array<std::uint64_t, kBounds.size() + 1> Buckets() const;
  /// Sum of the observations in seconds.
  double SumSeconds() const;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  std::array<Shard, kMetricShards> shards_{};
};

/// The service's metrics in the Prometheus text format: requests by route template, method and status, their
/// latency by route template, connections, bytes sent, the database pool, log lines dropped and the process. Labels are
/// route templates, never raw paths, so the number of series stays bounded.
class Metrics final : public http::ServerObserver, public sql::PoolObserver, public media::MediaObserver {
 public:
  /// The route label of requests that no route matched (static files among them).
  static constexpr std::string_view kUnmatchedRoute = "unmatched";

  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  /// The step that counts every request passing through it; put it first in the front door.
  http::Middleware Middleware();
  /// Answers the scrape with the exposition.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  /// The exposition text.
  std::string Exposition() const;
  /// Reads the pool's open and idle connections at every scrape; the pool must outlive this.
  void WatchPool(const sql::Pool* pool) { pool_ = pool; }
  /// Reads the watch figures at every scrape; the call must be safe from any thread.
  void WatchStorages(std::function<files::WatchFigures()> figures) { watch_ = std::move(figures); }
  /// Reads the lines these log queues dropped at every scrape (by default the process's); they must outlive this.
  void WatchLog(const log::Outputs* lines) { log_ = lines; }

  void ConnectionOpened() override { connections_open_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() override { connections_open_.fetch_sub(1, std::memory_order_relaxed); }
  void BytesSent(std::uint64_t bytes) override { bytes_sent_.Add(static_cast<std::int64_t>(bytes)); }
  void Waited(std::chrono::nanoseconds waited) override { pool_waits_.Observe(waited); }
  void Failed(std::string_view kind) override;

  void ThumbnailMade() override { thumbnails_made_.fetch_add(1, std::memory_order_relaxed); }
  void CacheLookedUp(bool hit) override { (hit ? cache_hits_ : cache_misses_).fetch_add(1, std::memory_order_relaxed); }
  void CacheBytes(std::uint64_t bytes) override { cache_bytes_.store(bytes, std::memory_order_relaxed); }
  void WorkerFailed(std::string_view kind) override {
    (kind == "timed_out" ? workers_timed_out_ : workers_crashed_).fetch_add(1, std::memory_order_relaxed);
  }
  void FactsPending(std::uint64_t count) override { facts_pending_.store(count, std::memory_order_relaxed); }
  void Warmed(std::uint64_t made, std::uint64_t cached) override {
    warmed_made_.fetch_add(made, std::memory_order_relaxed);
    warmed_cached_.fetch_add(cached, std::memory_order_relaxed);
    warms_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct Series;
  class SeriesTable;
  class Collector;

  void Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed);

  std::unique_ptr<SeriesTable> requests_;  // by route, method and status
  std::unique_ptr<SeriesTable> routes_;    // latency by route
  ShardedCounter in_flight_;
  std::atomic<std::int64_t> connections_open_{0};
  ShardedCounter bytes_sent_;
  LatencyHistogram pool_waits_;
  std::array<std::atomic<std::uint64_t>, 5> db_errors_{};  // by kDatabaseErrorKinds
  const sql::Pool* pool_ = nullptr;
  std::function<files::WatchFigures()> watch_;
  const log::Outputs* log_;
  std::atomic<std::uint64_t> thumbnails_made_{0};
  std::atomic<std::uint64_t> cache_hits_{0};
  std::atomic<std::uint64_t> cache_misses_{0};
  std::atomic<std::uint64_t> cache_bytes_{0};
  std::atomic<std::uint64_t> workers_crashed_{0};
  std::atomic<std::uint64_t> workers_timed_out_{0};
  std::atomic<std::uint64_t> facts_pending_{0};
  std::atomic<std::uint64_t> warms_{0};
  std::atomic<std::uint64_t> warmed_made_{0};
  std::atomic<std::uint64_t> warmed_cached_{0};
};

}  // namespace velk::app
