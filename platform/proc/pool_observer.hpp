#pragma once

#include <chrono>
#include <optional>

#include "platform/proc/job.hpp"

namespace velk::proc {

/// Told of what a worker pool does, for metrics. Called from the pool's threads: implementations are thread-safe.
class PoolObserver {
 public:
  virtual ~PoolObserver() = default;

  /// A job ended, answered (no failure) or not; `took` counts from when a worker took it.
  virtual void OnJobFinished(const std::optional<Failure>& failure, std::chrono::steady_clock::duration took) = 0;
  /// A worker process was started and said it is ready.
  virtual void OnWorkerStarted() = 0;
};

}  // namespace velk::proc
