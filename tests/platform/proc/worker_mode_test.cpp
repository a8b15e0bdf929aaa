// The test program's main: the tests, or (with kWorkerFlag) the test worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/proc/seccomp_filter.hpp"
#include "platform/proc/spawn.hpp"
#include "tests/platform/proc/test_worker.hpp"

extern char** environ;

namespace velk::proc::testing {

// A function-local static is built at the first call, so static initialisers in other test files
// can add handlers before main, whatever order the files are initialised in. Preparations works
// the same way.
std::map<std::uint32_t, JobHandler>& ExtraHandlers() {
  static std::map<std::uint32_t, JobHandler> handlers;
  return handlers;
}

std::vector<std::function<void()>>& Preparations() {
  static std::vector<std::function<void()>> preparations;
  return preparations;
}

PoolOptions TestPoolOptions(std::size_t workers) {
  PoolOptions options;
  options.workers = workers;
  options.spawn.arguments = {kWorkerFlag};
  options.spawn.limits.address_space_bytes = std::uint64_t{1} << 30;
  // The 3 s of wall time exceed the 1 s of CPU time, so a spinning job meets its CPU limit first,
  // and the 5 s of queue wait outlast one job that times out.
  options.job_time_limit = std::chrono::milliseconds(3000);
  options.job_cpu_seconds = 1;
  options.queue_wait = std::chrono::milliseconds(5000);
  return options;
}

namespace {

std::string ErrnoText(int result) { return result < 0 ? std::strerror(errno) : "allowed"; }

Reply Answer(std::string payload) {
  Reply reply;
  reply.payload = std::move(payload);
  return reply;
}

// The environment the worker was started with, before a library set anything in it.
std::string& EnvironmentAtStart() {
  static std::string environment;
  return environment;
}

// Runs inside the confined worker. A returned reply answers the job and an exception refuses it;
// kSpin and kSleep do neither and leave it to the limits to end the worker.
Reply Handle(WorkerJob& job) {
  switch (job.kind) {
    case kEcho: {
      std::string out = job.arguments;
      if (job.file.valid()) {
        char buffer[4096];
        // Reads from offset 0 whatever the descriptor's position, and at most 4096 bytes of the
        // file.
        const ssize_t got = ::pread(job.file.get(), buffer, sizeof buffer, 0);
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        ::lseek(job.file.get(), 5, SEEK_CUR);  // as a library that reads on would
        struct stat info {};
        out += ::fstat(job.file.get(), &info) == 0 ? "|size=" + std::to_string(info.st_size) : "|fstat failed";
      }
      return Answer(out);
    }
    case kCrash:
      // As a crash without a handler ends, also under AddressSanitizer (whose handler would exit with 1).
      std::signal(SIGSEGV, SIG_DFL);
      std::raise(SIGSEGV);
      return Answer("still here");
    case kSpin:
      // The empty asm uses and changes the counter, so the compiler may not drop the loop.
      for (std::uint64_t spins = 0;; ++spins) asm volatile("" : "+r"(spins));
    case kSleep:
      for (;;) ::pause();
    case kAllocate: {
      // Address space, not memory: the pages are never touched.
      std::list<std::unique_ptr<char[]>> held;
      // The list keeps the blocks, so the reservations add up: at 64 MiB each, no more than seven
      // fit under a 512 MiB limit beside the program itself, and the next new throws.
      for (;;) held.emplace_back(new char[std::size_t{64} << 20]);
    }
    case kOpenFile:
      return Answer(ErrnoText(::open("/etc/hostname", O_RDONLY)));
    case kOpenSocket:
      return Answer(ErrnoText(::socket(AF_INET, SOCK_STREAM, 0)));
    case kStatPath: {
      struct stat info {};
      return Answer(ErrnoText(::stat("/etc/hostname", &info)));
    }
    case kExec: {
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execve("/bin/true", argv, environ);
      return Answer(std::strerror(errno));
    }
    case kFork:
      // _exit keeps a child, should there be one, from running the test program's exit handlers.
      if (::fork() == 0) ::_exit(0);
      return Answer(std::strerror(errno));
    case kSignalParent:
      ::kill(::getppid(), SIGTERM);
      return Answer(std::strerror(errno));
    case kThrow:
      throw std::runtime_error("no such thing");
    case kMalformedReply:
      ::send(kJobSocketFd, "VKW\x01junk", 8, MSG_NOSIGNAL);
      // Returning would send a well-formed reply after the broken one, so the worker waits to be
      // ended.
      for (;;) ::pause();
    case kPayload: {
      std::string out(std::stoul(job.arguments), '\0');
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);
      return Answer(out);
    }
    case kThreads: {
      int value = 0;
      std::thread([&value] { value = 42; }).join();
      return Answer(std::to_string(value));
    }
    case kInspect: {
      std::string out = "fds:";
      // Descriptors 0 to 63 cover the worker's limit of 64; F_GETFD fails for a closed one.
      for (int fd = 0; fd < 64; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) out += " " + std::to_string(fd);
      }
      out += "|env:" + EnvironmentAtStart();
      for (auto [name, resource] :
           {std::pair{"as", RLIMIT_AS}, std::pair{"nofile", RLIMIT_NOFILE}, std::pair{"core", RLIMIT_CORE}}) {
        rlimit limit{};
        ::getrlimit(resource, &limit);
        out += std::string("|") + name + ":" +
               (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur));
      }
      return Answer(out);
    }
    default:
      // Looked up after the built-in kinds, so a handler added under one of their numbers would
      // not run.
      if (auto found = ExtraHandlers().find(job.kind); found != ExtraHandlers().end()) return found->second(job);
      throw std::runtime_error("unknown job kind " + std::to_string(job.kind));
  }
}

int RunTestWorker() {
  // The order matters: the environment is recorded before a preparation can change it, and
  // preparations run before the filter, which would refuse them files and sockets. If the filter
  // cannot be installed, the worker exits with 5 and serves no job.
  for (char** entry = environ; *entry != nullptr; ++entry) EnvironmentAtStart() += std::string(" ") + *entry;
  for (const auto& prepare : Preparations()) prepare();
  if (!InstallSeccompFilter()) ::_exit(5);
  // No destructors of the test program's statics: they are not the worker's.
  ::_exit(ServeJobs(kJobSocketFd, Handle));
}

// Its worker is busy (asleep in a job) when the owner is killed, so that only the death signal can end it: an idle
// worker would also leave when its socket closes.
int RunPoolOwner() {
  PoolOptions options = TestPoolOptions();
  // Long enough that the time limit does not end the sleeper before the test kills the owner.
  options.job_time_limit = std::chrono::milliseconds(60'000);
  WorkerPool pool(options);
  // The echo succeeds once a worker is running, so WorkerPids has a real process ID to give.
  if (!pool.Run(Job{kEcho, ""}).ok()) return 1;
  std::thread([&pool] { pool.Run(Job{kSleep, ""}); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string pid = std::to_string(pool.WorkerPids().front()) + "\n";
  if (::write(STDOUT_FILENO, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
  for (;;) ::pause();
}

}  // namespace
}  // namespace velk::proc::testing

// Both flags are handled before GoogleTest sees the arguments, so a worker or a pool owner does
// not run the tests.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == velk::proc::testing::kWorkerFlag)
    return velk::proc::testing::RunTestWorker();
  if (argc >= 2 && std::string_view(argv[1]) == velk::proc::testing::kPoolOwnerFlag)
    return velk::proc::testing::RunPoolOwner();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
