#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error/result.hpp"
#include "platform/http/handler.hpp"
#include "platform/sql/pool.hpp"

namespace velk::app {

/// The readiness probe: 200 {"status":"ok"} when a pooled database connection answers a ping within the time
/// limit, 503 with the reason otherwise, and 503 {"status":"shutting down"} once shutdown has begun. Pings run on a
/// thread of their own, one at a time, so a stuck database never holds a request past the limit nor piles threads.
class Health {
 public:
  /// Longest a request waits for the ping's answer.
  static constexpr std::chrono::milliseconds kLimit{1000};

  /// Probes `pool`; null: there is no database, and the probe says so.
  explicit Health(sql::Pool* pool);
  /// Waits for a ping in progress to end.
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  /// From now on the probe answers "shutting down".
  void MarkShuttingDown() { shutting_down_.store(true); }
  /// Answers the probe.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  /// Succeeds when the database answered within the limit; otherwise fails with the reason.
  error::Result<void> Check();

 private:
  void Run();

  sql::Pool* pool_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t wanted_ = 0;  // pings asked for
  std::uint64_t done_ = 0;    // pings answered
  error::Error last_failure_;
  bool stop_ = false;
  std::thread pinger_;
};

}  // namespace velk::app
