#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/storage_watcher.hpp"
#include "platform/error/result.hpp"
#include "platform/http/handler.hpp"
#include "platform/io/on_demand_threads.hpp"
#include "platform/io/wakeup.hpp"
#include "platform/sql/pool.hpp"

namespace velk::app {

/// The readiness probe: 200 {"status":"ok"} when a pooled database connection answers a ping within the time
/// limit, 503 with the reason otherwise, and 503 {"status":"shutting down"} once shutdown has begun. Pings run one
/// at a time as a coroutine on a small loop of the probe's own, so a stuck database never holds a request past the
/// limit nor piles up connections; a request waiting for the answer is suspended, not its loop's thread.
class Health {
 public:
  /// Longest a request waits for the ping's answer; also the ping's own limit.
  static constexpr std::chrono::milliseconds kLimit{1000};

  /// Probes `pool`; null: there is no database, and the probe says so.
  explicit Health(sql::Pool* pool);
  /// Waits for a ping in progress to end.
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  /// Adds each storage's watch state to the body, after "status", as "watch": [{"storage": 1, "state":
  /// "watching"}, ...] when there is any storage; the call must be cheap and safe from any thread.
  void ReportWatching(std::function<std::vector<files::StorageWatchState>()> states) {
    watch_states_ = std::move(states);
  }
  /// From now on the probe answers "shutting down".
  void MarkShuttingDown() { shutting_down_.store(true); }
  /// Answers the probe.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  /// Succeeds when the database answered within the limit; otherwise fails with the reason.
  error::Result<void> Check();

 private:
  void RunPings();
  error::Error PingOnce();

  void Reply(http::ResponseWriter& w, int status, std::string_view message) const;

  sql::Pool* pool_;
  std::function<std::vector<files::StorageWatchState>()> watch_states_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mutex_;
  std::uint64_t wanted_ = 0;  // pings asked for
  std::uint64_t done_ = 0;    // pings answered
  bool pinging_ = false;      // a pinger thread is running
  error::Error last_failure_;
  std::vector<std::shared_ptr<io::Wakeup>> waiters_;
  // A thread of its own, so that a probe is answered even while every event loop is busy; started for a probe and
  // ended once no probe waits, so that none is kept at rest.
  io::OnDemandThreads pinger_{"health-ping"};
};

}  // namespace velk::app
