#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/result.hpp"
#include "platform/proc/message.hpp"

namespace velk::proc {

/// One job for a worker.
struct Job {
  std::uint32_t kind = 0;  ///< which handler, as the two sides agree
  std::string arguments;   ///< the handler's own encoding, at most kMaxJobArgumentBytes
  int file = -1;           ///< passed to the worker when not -1; stays the caller's
  /// Optional: judges a handled reply before the worker takes another job. A reply it refuses is a malformed one:
  /// the worker that sent it is not trusted again (killed and replaced).
  std::function<error::Result<void>(const Reply& reply)> check = nullptr;
};

/// Why a job got no reply from its handler.
enum class Failure {
  kCrashed,         ///< the worker died (a signal, or it exited)
  kTimedOut,        ///< it ran past the job's wall-clock limit and was killed
  kOutOfCpu,        ///< it ran past the job's CPU time limit
  kOutOfMemory,     ///< an allocation failed under its memory limit
  kMalformedReply,  ///< its reply broke the protocol; it was killed
  kRefused,         ///< it could not take the job (its handler failed); the worker lives on
  kNotStarted,      ///< no worker could be started
  kBusy,            ///< every worker stayed busy and the queue full past the wait limit
  kStopped,         ///< the pool is stopping
};

/// A short name of `failure` for a metric's label: "crashed", "timed_out", "out_of_cpu", "out_of_memory",
/// "malformed_reply", "refused", "not_started", "busy", "stopped".
std::string_view FailureName(Failure failure);

/// A failure and the sentence that says it ("worker crashed (signal 11)").
struct JobFailure {
  Failure kind;
  std::string reason;
};

/// How a job ended: the handler's reply, or why there is none.
struct Outcome {
  std::optional<JobFailure> failure;
  Reply reply;  ///< only without a failure

  bool ok() const { return !failure.has_value(); }
};

}  // namespace velk::proc
