#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/result.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::proc {

/// The descriptor a worker finds its job socket on.
inline constexpr int kJobSocketFd = 3;

/// What a worker may use, set before it runs a line of its own code.
struct WorkerLimits {
  std::uint64_t address_space_bytes = std::uint64_t{1} << 30;  ///< RLIMIT_AS; 0: none
  std::uint64_t open_files = 64;                               ///< RLIMIT_NOFILE
};

/// How to start a worker.
struct SpawnOptions {
  std::string executable = "/proc/self/exe";  ///< the program, run with exec (never a bare fork of this process)
  std::vector<std::string> arguments;         ///< after argv[0], which is the executable
  std::vector<std::string> environment;       ///< "NAME=value" each; empty: a clean environment
  WorkerLimits limits;
};

/// A running worker and the service's end of its job socket.
struct WorkerProcess {
  pid_t pid = -1;
  io::UniqueFd socket;
};

/// Starts a worker: a SOCK_SEQPACKET pair, then fork and exec, the worker's end on kJobSocketFd, standard input
/// and output on /dev/null, every other descriptor closed, in a process group of its own, deaf to SIGTERM, SIGINT and
/// SIGHUP (a stop is the service's to handle), killed when the calling thread ends (PR_SET_PDEATHSIG), unable to gain
/// privileges, its limits set, no core dumps. A failed exec is an error here, not a worker that dies later.
error::Result<WorkerProcess> SpawnWorker(const SpawnOptions& options);

/// Waits up to `grace` for `pid` to end, then kills it (SIGKILL) and reaps it; its wait status.
int Reap(pid_t pid, std::chrono::milliseconds grace);

/// How a process ended, from its wait status: "exited with status 3", "signal 11".
std::string DescribeWaitStatus(int status);

}  // namespace velk::proc
