#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/io/unique_fd.hpp"
#include "platform/proc/message.hpp"

namespace velk::proc {

/// One job as a worker's handler gets it.
struct WorkerJob {
  std::uint64_t id = 0;
  std::uint32_t kind = 0;
  std::string arguments;
  io::UniqueFd file;  ///< -1 when the job came without one
};

/// Answers one job inside the worker. Its reply's outcome is set by ServeJobs; a std::bad_alloc it lets through is
/// reported as kOutOfMemory (and the worker then exits), any other exception as kBadJob.
using JobHandler = std::function<Reply(WorkerJob& job)>;

/// The worker's side: says it is ready on `socket`, then answers each job with `handler`, under the job's CPU
/// limit, until the service closes its end. Returns the worker's exit status: 0 when the service closed its end.
int ServeJobs(int socket, const JobHandler& handler);

}  // namespace velk::proc
