/*
 * Runs the worker pool against real processes, with the test program started again as its own
 * worker. A test sets PoolOptions, sends jobs through WorkerPool::Run and checks the Outcome, the
 * worker's process ID and what the pool reported to a RecordingObserver. Many tests send an echo
 * first, so that a worker is up and its ID can be compared later: the same ID means it survived,
 * another that it was replaced. Several tests rest on real delays, so their time limits must keep
 * the events in order.
 */
#include "platform/proc/worker_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/coroutine_scope.hpp"
#include "tests/platform/proc/test_worker.hpp"
#include "tests/support/case_name.hpp"

extern char** environ;

namespace velk::proc {
namespace {

using namespace std::chrono_literals;
using testing::Kind;
using testing::TestPoolOptions;
namespace net = boost::asio;

// Counts what the pool reports.
class RecordingObserver : public PoolObserver {
 public:
  // Jobs may finish on several threads at once, so the counts change under the mutex. An empty
  // failure means that the worker answered.
  void OnJobFinished(const std::optional<Failure>& failure, std::chrono::steady_clock::duration) override {
    std::lock_guard lock(mutex_);
    if (failure)
      ++failures_[*failure];
    else
      ++answered_;
  }
  void OnWorkerStarted() override { ++started_; }

  // operator[] adds a zero for a kind not seen yet, so asking before a failure works, but it
  // changes the map and needs the lock too.
  int Failures(Failure kind) {
    std::lock_guard lock(mutex_);
    return failures_[kind];
  }
  int Answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  int Started() const { return started_.load(); }

 private:
  std::mutex mutex_;
  std::map<Failure, int> failures_;
  int answered_ = 0;
  std::atomic<int> started_{0};
};

// A file with known contents, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and path_ is
    // taken after the call.
    char name[] = "/tmp/velk-proc-XXXXXX";
    fd_ = io::UniqueFd(::mkstemp(name));
    path_ = name;
    EXPECT_EQ(::write(fd_.get(), contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }

 private:
  io::UniqueFd fd_;
  std::string path_;
};

// Signal 0 delivers nothing and just checks that the process exists. A zombie still does, so false
// for a worker means that it has been reaped as well, which is more than Exited asks.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Signals one worker; never a pid of -1 or 0 (a worker not started yet), which would signal every process or the
// whole group.
bool Signal(pid_t worker, int signal) { return worker > 0 && ::kill(worker, signal) == 0; }

// Ended, reaped or not: gone from /proc, or a zombie.
bool Exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program's name stands in parentheses and may hold spaces or a ')' itself, so the state
  // letter is found from the last one: in "12 (a) b) Z 1" it is two characters after the second
  // ')'.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

Outcome Echo(WorkerPool& pool, std::string text) { return pool.Run(Job{testing::kEcho, std::move(text)}); }

TEST(WorkerPool, AJobReachesTheWorkerWithItsFileAndTheFileStaysTheCallers) {
  RecordingObserver observer;
  PoolOptions options = TestPoolOptions();
  options.observer = &observer;
  WorkerPool pool(options);
  TempFile file("contents of the file");
  // Position 3 is neither the start nor the end, so both a read that begins there and a moved
  // offset would show.
  ASSERT_EQ(::lseek(file.fd(), 3, SEEK_SET), 3);
  const Outcome outcome = pool.Run(Job{testing::kEcho, "args:", file.fd()});
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  EXPECT_EQ(outcome.reply.payload, "args:contents of the file|size=20");
  EXPECT_EQ(outcome.reply.outcome, ReplyOutcome::kHandled);
  EXPECT_GE(::fcntl(file.fd(), F_GETFD), 0) << "the caller's descriptor was closed";
  // The worker seeks 5 ahead on its own descriptor; if the two shared one open file description,
  // this offset would be 8.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 3) << "the worker moved the caller's offset";
  EXPECT_EQ(observer.Answered(), 1);
  EXPECT_EQ(observer.Started(), 1);
}

TEST(WorkerPool, AWorkerStartsWithOnlyItsSocketACleanEnvironmentAndItsLimits) {
  ::setenv("VELK_PROC_TEST_SECRET", "must not reach the worker", 1);
  WorkerPool pool(TestPoolOptions());
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a careless library would
  const Outcome outcome = pool.Run(Job{testing::kInspect, ""});
  ::close(leaked);
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  const std::string address_space = testing::kSanitized ? "unlimited" : std::to_string(1 << 30);
  // A descriptor that leaked in would add a number after 3, and an inherited variable would follow
  // "env:". TestPoolOptions sets neither nofile nor core, so 64 and 0 must apply without being
  // asked for.
  EXPECT_EQ(outcome.reply.payload, "fds: 0 1 2 3|env:|as:" + address_space + "|nofile:64|core:0");
}

struct FailureCase {
  std::string name;
  std::uint32_t kind;
  Failure failure;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class WorkerFailure : public ::testing::TestWithParam<FailureCase> {};

// Each way a worker can fail ends its job with the failure that says which, and the next job finds a new worker.
TEST_P(WorkerFailure, EndsTheJobWithItsReasonAndTheWorkerIsReplaced) {
  const FailureCase& c = GetParam();
  if (c.failure == Failure::kOutOfMemory && testing::kSanitized) GTEST_SKIP() << "no memory limit under ASan";
  RecordingObserver observer;
  PoolOptions options = TestPoolOptions();
  options.observer = &observer;
  // The reasons in the table below quote these limits, 3 s and 512 MiB, so they have to change
  // together.
  options.job_time_limit = 3000ms;
  options.spawn.limits.address_space_bytes = std::uint64_t{512} << 20;
  WorkerPool pool(options);
  ASSERT_TRUE(Echo(pool, "warm").ok());
  const pid_t before = pool.WorkerPids().front();

  const Outcome outcome = pool.Run(Job{c.kind, ""});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, c.failure);
  EXPECT_EQ(outcome.failure->reason, c.reason);
  EXPECT_EQ(observer.Failures(c.failure), 1);

  const Outcome after = Echo(pool, "again");
  ASSERT_TRUE(after.ok()) << after.failure->reason;
  EXPECT_EQ(after.reply.payload, "again");
  // A refusal is an answer from a healthy worker, so its process stays. After the other failures
  // the old process must be gone and reaped by the time the next echo is answered, and two starts
  // are counted: the warm worker and its replacement.
  if (c.failure == Failure::kRefused) {
    EXPECT_EQ(pool.WorkerPids().front(), before) << "a refused job needs no new worker";
  } else {
    EXPECT_NE(pool.WorkerPids().front(), before);
    EXPECT_FALSE(Alive(before)) << "the failed worker is still running";
    EXPECT_EQ(observer.Started(), 2);
  }
}

// Signal 11 is SIGSEGV and 31 is SIGSYS, which a seccomp filter raises when it kills a process for
// a call. The spinner uses up 1 s of CPU before 3 s have passed, while the sleeper uses hardly any
// CPU and so meets the wall-clock limit. The broken reply has 8 bytes, fewer than the 16-byte
// common header.
INSTANTIATE_TEST_SUITE_P(
    WorkerPool, WorkerFailure,
    ::testing::Values(
        FailureCase{"crash", testing::kCrash, Failure::kCrashed, "worker crashed (signal 11)"},
        FailureCase{"cpu_past_its_limit", testing::kSpin, Failure::kOutOfCpu,
                    "worker ran past its CPU time limit (1 s)"},
        FailureCase{"wall_clock_past_its_limit", testing::kSleep, Failure::kTimedOut,
                    "worker ran past its time limit (3 s)"},
        FailureCase{"memory_past_its_limit", testing::kAllocate, Failure::kOutOfMemory,
                    "worker ran out of memory (limit 512 MiB)"},
        FailureCase{"exec", testing::kExec, Failure::kCrashed, "worker crashed (signal 31, a forbidden system call)"},
        FailureCase{"fork", testing::kFork, Failure::kCrashed, "worker crashed (signal 31, a forbidden system call)"},
        FailureCase{"signal_to_the_service", testing::kSignalParent, Failure::kCrashed,
                    "worker crashed (signal 31, a forbidden system call)"},
        FailureCase{"malformed_reply", testing::kMalformedReply, Failure::kMalformedReply,
                    "worker sent a malformed reply (message shorter than its header)"},
        FailureCase{"handler_throws", testing::kThrow, Failure::kRefused, "worker refused the job (no such thing)"},
        FailureCase{"unknown_kind", 99, Failure::kRefused, "worker refused the job (unknown job kind 99)"}),
    velk::testing::CaseName());

struct RefusalCase {
  std::string name;
  std::uint32_t kind;
  std::string answer;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class ConfinedWorker : public ::testing::TestWithParam<RefusalCase> {};

// What a library may try in passing fails softly, and the worker goes on.
TEST_P(ConfinedWorker, AnswersWhatTheFilterSaysAndLivesOn) {
  WorkerPool pool(TestPoolOptions());
  const Outcome outcome = pool.Run(Job{GetParam().kind, ""});
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  EXPECT_EQ(outcome.reply.payload, GetParam().answer);
  EXPECT_TRUE(Echo(pool, "x").ok());
}

// "Permission denied" is the text of EACCES, which ErrnoText returns for the failed call. The
// thread case is the counterpart: the filter must let a thread start, although it kills the worker
// for a fork.
INSTANTIATE_TEST_SUITE_P(WorkerPool, ConfinedWorker,
                         ::testing::Values(RefusalCase{"open_a_file", testing::kOpenFile, "Permission denied"},
                                           RefusalCase{"make_a_socket", testing::kOpenSocket, "Permission denied"},
                                           RefusalCase{"stat_a_path", testing::kStatPath, "Permission denied"},
                                           RefusalCase{"start_a_thread", testing::kThreads, "42"}),
                         velk::testing::CaseName());

// A stop signals every process of the service at once: the workers leave the stop to the service and go on.
TEST(WorkerPool, AWorkerOutlastsTheSignalsOfAStop) {
  WorkerPool pool(TestPoolOptions());
  ASSERT_TRUE(Echo(pool, "x").ok());
  const pid_t worker = pool.WorkerPids().front();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ASSERT_TRUE(Signal(worker, signal)) << worker;
  std::this_thread::sleep_for(50ms);  // time enough for a default action to end it
  const Outcome outcome = Echo(pool, "still serving");
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  // The same ID shows that the worker itself survived; a replacement would have answered the echo
  // just as well.
  EXPECT_EQ(pool.WorkerPids().front(), worker);
}

// A worker killed while it waits for work (by the OOM killer, an operator) costs no job.
TEST(WorkerPool, AWorkerThatDiedWhileIdleIsReplacedBeforeTheNextJob) {
  WorkerPool pool(TestPoolOptions());
  ASSERT_TRUE(Echo(pool, "x").ok());
  const pid_t idle = pool.WorkerPids().front();
  ASSERT_TRUE(Signal(idle, SIGKILL)) << idle;
  // Waits at most 2 s (400 times 5 ms). Exited is asked and not Alive, since the dead worker may
  // stay a zombie until the pool reaps it.
  for (int i = 0; i < 400 && !Exited(idle); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Exited(idle));
  const Outcome outcome = Echo(pool, "after");
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  EXPECT_EQ(outcome.reply.payload, "after");
  EXPECT_NE(pool.WorkerPids().front(), idle);
}

// Waits, bounded, until every worker has started and no thread looks after one.
bool ThreadsEnd(const WorkerPool& pool) {
  // Zero threads alone would not do: a worker that has not started yet has no positive ID, and a
  // caller that saves the IDs would save a useless one.
  const auto settled = [&pool] {
    const std::vector<pid_t> pids = pool.WorkerPids();
    return pool.Threads() == 0 && std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return pid > 0; });
  };
  for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(5ms);
  return settled();
}

// The threads that ran jobs end once idle; the workers they ran outlive them (they were forked by the pool's own
// thread, so no death signal reaches them), and serve the next jobs from new threads, one of them replaced.
TEST(WorkerPool, AtRestTheWorkersOutliveTheThreadsThatRanTheirJobs) {
  RecordingObserver observer;
  PoolOptions options = TestPoolOptions(2);
  options.observer = &observer;
  options.thread_linger = 50ms;
  WorkerPool pool(options);
  ASSERT_TRUE(ThreadsEnd(pool));
  const std::vector<pid_t> pids = pool.WorkerPids();
  ASSERT_EQ(pids.size(), 2u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The last round begins with one worker dead. Waiting until it has exited makes this a death
    // while idle, which costs no job, so all six echoes must still succeed.
    if (round == 2) {
      ASSERT_TRUE(Signal(pids[1], SIGKILL)) << pids[1];
      for (int i = 0; i < 400 && !Exited(pids[1]); ++i) std::this_thread::sleep_for(5ms);
    }
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 6; ++i)
      calls.push_back(std::async(std::launch::async, [&pool, i] { return Echo(pool, std::to_string(i)); }));
    for (int i = 0; i < 6; ++i) {
      const Outcome outcome = calls[static_cast<std::size_t>(i)].get();
      ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
      EXPECT_EQ(outcome.reply.payload, std::to_string(i));
    }
    EXPECT_LE(pool.Threads(), 2u);
    ASSERT_TRUE(ThreadsEnd(pool));
    std::this_thread::sleep_for(20ms);  // a death signal would have come by now
    EXPECT_FALSE(Exited(pids[0]));
    if (round < 2) {
      EXPECT_FALSE(Exited(pids[1]));
    }
  }
  EXPECT_EQ(pool.WorkerPids().front(), pids[0]);
  // Two workers at the start and one replacement make 3; three rounds of six echoes make 18.
  EXPECT_EQ(observer.Started(), 3) << "only the killed worker is started again";
  EXPECT_EQ(observer.Answered(), 18);
}

// The handler's own format is the caller's to judge: a reply it refuses ends the worker that sent it.
TEST(WorkerPool, AReplyItsCheckRefusesEndsTheWorker) {
  RecordingObserver observer;
  PoolOptions options = TestPoolOptions();
  options.observer = &observer;
  WorkerPool pool(options);
  ASSERT_TRUE(Echo(pool, "x").ok());
  const pid_t before = pool.WorkerPids().front();
  Job job{testing::kEcho, "not the expected"};
  // The check sees a reply that was well formed as a message. Its error text ends up in the
  // failure's reason, under the same kind as a broken message.
  job.check = [](const Reply& reply) -> error::Result<void> {
    if (reply.payload != "expected") return error::Error("unexpected payload");
    return {};
  };
  const Outcome outcome = pool.Run(job);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, Failure::kMalformedReply);
  EXPECT_EQ(outcome.failure->reason, "worker sent a malformed reply (unexpected payload)");
  EXPECT_FALSE(Alive(before));
  job.arguments = "expected";
  const Outcome accepted = pool.Run(job);
  ASSERT_TRUE(accepted.ok()) << accepted.failure->reason;
  EXPECT_EQ(accepted.reply.payload, "expected");
  EXPECT_EQ(observer.Failures(Failure::kMalformedReply), 1);
  EXPECT_EQ(observer.Started(), 2);
}

TEST(WorkerPool, RepliesUpToTheirLimitArriveWholeAndLargerOnesFail) {
  PoolOptions options = TestPoolOptions();
  options.max_reply_bytes = 5 << 20;
  WorkerPool pool(options);
  // Exactly the limit, 5,242,880 bytes, must pass; one byte more, further down, must not.
  const Outcome big = pool.Run(Job{testing::kPayload, std::to_string(5 << 20)});
  ASSERT_TRUE(big.ok()) << big.failure->reason;
  ASSERT_EQ(big.reply.payload.size(), std::size_t{5} << 20);
  // Samples the pattern that kPayload writes. 4099 leaves 5 when divided by 23, so each sample
  // expects another letter than the one before: 'a', 'f', 'k' and so on.
  for (std::size_t i = 0; i < big.reply.payload.size(); i += 4099)
    ASSERT_EQ(big.reply.payload[i], static_cast<char>('a' + i % 23)) << "at " << i;
  const Outcome bigger = pool.Run(Job{testing::kPayload, std::to_string((5 << 20) + 1)});
  ASSERT_FALSE(bigger.ok());
  EXPECT_EQ(bigger.failure->reason, "worker sent a malformed reply (reply payload longer than the limit)");
  EXPECT_TRUE(Echo(pool, "x").ok());
}

TEST(WorkerPool, AProgramThatCannotBeRunFailsTheJobAndSaysWhy) {
  RecordingObserver observer;
  PoolOptions options = TestPoolOptions();
  options.spawn.executable = "/nonexistent/velk-worker";
  options.observer = &observer;
  WorkerPool pool(options);
  const Outcome outcome = Echo(pool, "x");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, Failure::kNotStarted);
  EXPECT_EQ(outcome.failure->reason,
            "worker could not be started: exec /nonexistent/velk-worker: No such file or directory");
  // A program that runs but never says it is ready.
  options.spawn.executable = "/bin/sleep";
  options.spawn.arguments = {"30"};
  options.start_time_limit = 300ms;
  WorkerPool silent(options);
  const Outcome never_ready = Echo(silent, "x");
  ASSERT_FALSE(never_ready.ok());
  EXPECT_EQ(never_ready.failure->reason, "worker could not be started: no message in time");
  // Both pools report to this observer. The sleeping program did run, but a worker counts as
  // started once it has said that it is ready.
  EXPECT_EQ(observer.Started(), 0);
}

// Jobs beyond the workers queue; callers beyond the queue wait, and past the wait limit give up.
TEST(WorkerPool, ACallerThatFindsTheQueueFullPastTheWaitLimitGivesUp) {
  PoolOptions options = TestPoolOptions();
  options.queue_limit = 1;
  // Counted from the start of the sleep job, the queued echo enters at about 200 ms, the refused
  // one arrives at 300 ms and gives up at 500 ms, and the worker is free again at 2 s. The queue
  // wait must stay well below the job limit, or the place would open in time. The queued echo
  // itself waits far longer than 200 ms and still succeeds: the wait limit is for callers outside
  // the queue.
  options.queue_wait = 200ms;
  options.job_time_limit = 2000ms;
  WorkerPool pool(options);
  ASSERT_TRUE(Echo(pool, "ready").ok());
  auto running = std::async(std::launch::async, [&] { return pool.Run(Job{testing::kSleep, ""}); });
  std::this_thread::sleep_for(200ms);  // the sleeper has the worker
  auto queued = std::async(std::launch::async, [&] { return Echo(pool, "queued"); });
  std::this_thread::sleep_for(100ms);  // the echo holds the one place in the queue
  const Outcome refused = Echo(pool, "refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure->kind, Failure::kBusy);
  EXPECT_EQ(refused.failure->reason, "every worker stayed busy for 200 ms");
  const Outcome ran = running.get();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.failure->reason, "worker ran past its time limit (2 s)");
  const Outcome after = queued.get();
  ASSERT_TRUE(after.ok()) << after.failure->reason;
  EXPECT_EQ(after.reply.payload, "queued");
}

// Many coroutines on two loops share three workers while crashes happen among them: every echo comes back to the
// caller that sent it, and the loops keep serving other coroutines meanwhile.
TEST(WorkerPool, ManyConcurrentCallersGetTheirOwnRepliesThroughCrashes) {
  WorkerPool pool(TestPoolOptions(3));
  constexpr int kCallers = 40;
  std::vector<std::string> replies(kCallers);
  // int and not bool: vector<bool> packs its elements into shared words, so callers on the two
  // threads would race when they write their own.
  std::vector<int> crash_failures(kCallers, 0);
  std::atomic<int> ticks{0};
  net::io_context loops[2];
  for (int i = 0; i < kCallers; ++i) {
    net::spawn(
        loops[i % 2],
        [&, i](net::yield_context yield) {
          io::CoroutineScope scope(yield);
          // Callers 3, 11, 19, 27 and 35 crash a worker first and then echo like the others.
          if (i % 8 == 3) {
            const Outcome crashed = pool.Run(Job{testing::kCrash, ""});
            crash_failures[static_cast<std::size_t>(i)] = !crashed.ok() && crashed.failure->kind == Failure::kCrashed;
          }
          const Outcome outcome = Echo(pool, "caller " + std::to_string(i));
          replies[static_cast<std::size_t>(i)] = outcome.ok() ? outcome.reply.payload : outcome.failure->reason;
        },
        net::detached);
  }
  for (auto& loop : loops) {
    net::spawn(
        loop,
        [&](net::yield_context yield) {
          net::steady_timer timer(yield.get_executor());
          for (int i = 0; i < 20; ++i) {
            timer.expires_after(5ms);
            timer.async_wait(yield);
            ++ticks;
          }
        },
        net::detached);
  }
  // One thread for each loop. run_for returns as soon as its loop has no work left, so the 60 s
  // matter when a coroutine gets stuck. The join comes before the results are read.
  std::thread second([&] { loops[1].run_for(60s); });
  loops[0].run_for(60s);
  second.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)], "caller " + std::to_string(i));
    if (i % 8 == 3) {
      EXPECT_EQ(crash_failures[static_cast<std::size_t>(i)], 1) << "caller " << i;
    }
  }
  // Two loops with 20 ticks each; fewer would mean that a timer coroutine did not finish.
  EXPECT_EQ(ticks.load(), 40);
}

// A service that dies without stopping its pool (SIGKILL, a crash) takes its workers with it.
TEST(WorkerPool, WorkersEndWhenTheServiceIsKilled) {
  int out[2];
  // O_CLOEXEC keeps both original pipe ends out of the owner, while the copy that adddup2 makes as
  // its standard output stays open across exec.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(testing::kPoolOwnerFlag), nullptr};
  pid_t owner = -1;
  ASSERT_EQ(::posix_spawn(&owner, "/proc/self/exe", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  pollfd readable{out[0], POLLIN, 0};
  // Reads byte by byte up to the newline, and gives up when 10 s pass without data or the pipe
  // ends.
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 10'000) == 1 && ::read(out[0], &c, 1) == 1)
    line += c;
  ::close(out[0]);
  // Text without a number gives 0, which the next check rejects before the value is used as a
  // process ID.
  const pid_t worker = std::atoi(line.c_str());
  ASSERT_GT(worker, 0) << "the pool's owner said: " << line;
  ASSERT_TRUE(Alive(worker));
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  // The worker was the owner's child: now an orphan, reaped by init once it has ended.
  for (int i = 0; i < 400 && !Exited(worker); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Exited(worker)) << "worker " << worker << " outlived its service";
  if (!Exited(worker)) Signal(worker, SIGKILL);  // leave nothing behind
}

TEST(WorkerPool, StoppingEndsTheWorkersAndFailsQueuedJobs) {
  PoolOptions options = TestPoolOptions();
  // Long enough for the sleeper to be still running when the pool is destroyed at about 300 ms,
  // and short enough that waiting for it does not hold up the test.
  options.job_time_limit = 1000ms;
  std::vector<pid_t> pids;
  // The futures live outside the block, so that their results can be read after the pool is gone.
  std::future<Outcome> queued;
  std::future<Outcome> running;
  {
    WorkerPool pool(options);
    ASSERT_TRUE(Echo(pool, "x").ok());
    pids = pool.WorkerPids();
    running = std::async(std::launch::async, [&] { return pool.Run(Job{testing::kSleep, ""}); });
    std::this_thread::sleep_for(200ms);
    queued = std::async(std::launch::async, [&] { return Echo(pool, "never"); });
    std::this_thread::sleep_for(100ms);
  }
  // The two jobs end differently: the queued one never reached a worker and fails as stopped,
  // while the running one is left to meet its own time limit.
  const Outcome stopped = queued.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.failure->kind, Failure::kStopped);
  EXPECT_EQ(running.get().failure->kind, Failure::kTimedOut);
  // Alive is still true for a zombie, so the pool must have reaped its workers by the end of its
  // destructor.
  for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

}  // namespace
}  // namespace velk::proc
