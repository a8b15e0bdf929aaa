#include "platform/proc/job.hpp"

namespace velk::proc {

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kCrashed:
      return "crashed";
    case Failure::kTimedOut:
      return "timed_out";
    case Failure::kOutOfCpu:
      return "out_of_cpu";
    case Failure::kOutOfMemory:
      return "out_of_memory";
    case Failure::kMalformedReply:
      return "malformed_reply";
    case Failure::kRefused:
      return "refused";
    case Failure::kNotStarted:
      return "not_started";
    case Failure::kBusy:
      return "busy";
    case Failure::kStopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace velk::proc
