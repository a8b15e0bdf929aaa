#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/proc/serve.hpp"
#include "platform/proc/worker_pool.hpp"

// The test program is its own worker: started with kWorkerFlag, it confines itself and serves the handlers below.
namespace velk::proc::testing {

inline constexpr const char* kWorkerFlag = "--proc-test-worker";
/// Started with this, the test program is a service that starts one worker, writes its process ID to standard
/// output, and waits to be killed.
inline constexpr const char* kPoolOwnerFlag = "--proc-test-pool-owner";

/// The job kinds the test worker answers.
enum Kind : std::uint32_t {
  kEcho = 1,        // the arguments, then the file's first bytes
  kCrash,           // SIGSEGV
  kSpin,            // burns CPU forever
  kSleep,           // sleeps forever
  kAllocate,        // allocates until its memory limit stops it
  kOpenFile,        // tries to open a file
  kOpenSocket,      // tries to make a socket
  kStatPath,        // tries to stat a path
  kExec,            // tries to run a program
  kFork,            // tries to start a process
  kSignalParent,    // tries to signal the service
  kThrow,           // its handler throws
  kMalformedReply,  // writes a broken reply
  kPayload,         // a payload of the size its arguments give
  kThreads,         // starts and joins a thread
  kInspect,         // what it was given: open descriptors, environment, limits
  kFirstDecoderKind = 100,
};

/// Handlers other test files add (real decoders), and what they set up before the worker confines itself.
std::map<std::uint32_t, JobHandler>& ExtraHandlers();
std::vector<std::function<void()>>& Preparations();

/// Pool options for the test worker: this program, small limits, short times.
PoolOptions TestPoolOptions(std::size_t workers = 1);

/// True when built with AddressSanitizer, under which no address-space limit is set.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace velk::proc::testing
