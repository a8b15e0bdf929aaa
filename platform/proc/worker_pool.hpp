#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io/on_demand_threads.hpp"
#include "platform/io/wakeup.hpp"
#include "platform/proc/job.hpp"
#include "platform/proc/pool_observer.hpp"
#include "platform/proc/spawn.hpp"

namespace velk::proc {

/// How a worker pool runs.
struct PoolOptions {
  std::size_t workers = 1;  ///< processes, at least one
  SpawnOptions spawn;       ///< how each is started
  /// How long one job may take, wall clock, before its worker is killed.
  std::chrono::milliseconds job_time_limit{20'000};
  /// The CPU time one job may use (RLIMIT_CPU in the worker); 0: none.
  std::uint32_t job_cpu_seconds = 15;
  /// How long a new worker may take to say it is ready.
  std::chrono::milliseconds start_time_limit{10'000};
  /// Jobs that may wait for a worker before further callers wait for room.
  std::size_t queue_limit = 64;
  /// How long a caller waits for room in a full queue.
  std::chrono::milliseconds queue_wait{30'000};
  /// The most reply payload bytes accepted (at most kMaxPayloadBytes).
  std::size_t max_reply_bytes = kMaxPayloadBytes;
  /// How long a thread that looks after a worker waits for a job before it ends; the worker stays.
  std::chrono::milliseconds thread_linger{1000};
  /// The name its threads show in `ps -T` (the forking one adds "-fork"); at most 10 characters.
  std::string thread_name = "workers";
  PoolObserver* observer = nullptr;  ///< optional; must outlive the pool
};

/// A fixed number of worker processes for untrusted jobs. A worker running a job is looked after by a thread of the
/// pool, started when the job comes and ended when it has waited `thread_linger` for another; one more thread, which
/// lives as long as the pool, forks the workers. So a pool at rest holds one thread and every worker. A worker that
/// crashes, is killed or breaks the protocol is replaced, and its job ends with the failure. A caller waits without
/// holding an event loop: a coroutine is suspended (io::Wakeup), a plain thread blocks.
class WorkerPool {
 public:
  /// Starts the workers in the background; jobs that come meanwhile wait for them.
  explicit WorkerPool(PoolOptions options);
  /// Lets the jobs being run finish, fails those still queued (kStopped), and ends the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `job` on the next free worker and returns how it ended. The job's file is opened anew (a regular file, so
  /// that the worker moves no offset of the caller's) or duplicated, so it stays the caller's, and the job runs to its
  /// end even when the caller's coroutine is torn down meanwhile.
  Outcome Run(Job job);

  /// Number of workers.
  std::size_t Size() const { return slots_.size(); }
  /// The process IDs of the workers running now (-1 for one being replaced), for tests.
  std::vector<pid_t> WorkerPids() const;
  /// The threads looking after workers now (not the forking one), for tests.
  std::size_t Threads() const { return threads_.Alive(); }

 private:
  struct Ticket;
  class Slot;
  class Spawner;

  // Takes the next ticket for `slot`; null once stopping, or when none came for `thread_linger` (the slot is then let
  // go).
  std::shared_ptr<Ticket> Take(Slot& slot);
  // Under mutex_: starts a thread on a slot no thread looks after; false when every slot has one.
  bool StartThread();
  void LookAfter(Slot& slot);

  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<Ticket>> queue_;
  std::deque<std::shared_ptr<io::Wakeup>> room_waiters_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // threads waiting for a ticket
  bool starting_ = false;    // the workers are being started
  std::condition_variable started_;
  std::unique_ptr<Spawner> spawner_;
  std::vector<std::unique_ptr<Slot>> slots_;
  io::OnDemandThreads threads_;
};

}  // namespace velk::proc
