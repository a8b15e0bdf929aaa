#include "platform/proc/worker_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/io/on_demand_threads.hpp"
#include "platform/proc/channel.hpp"

namespace velk::proc {

namespace {

// How long a worker that closed its socket, or was told to stop, may take to exit before it is killed.
constexpr std::chrono::milliseconds kExitGrace{1000};
// How long one wait of a caller lasts before it is renewed; the pool's own limits end every job.
constexpr std::chrono::hours kWaitSlice{1};

std::string Seconds(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

JobFailure Failed(Failure kind, std::string reason) { return JobFailure{kind, std::move(reason)}; }

// The caller's file for the worker: a regular file is opened anew through /proc, so that the worker's reads and
// seeks move an offset of its own, never the caller's; anything else (or without /proc) is duplicated.
io::UniqueFd Reopened(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    io::UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat again {};
    // Still the same file: the descriptor's number was not reused meanwhile.
    if (reopened.valid() && ::fstat(reopened.get(), &again) == 0 && again.st_dev == info.st_dev &&
        again.st_ino == info.st_ino)
      return reopened;
  }
  return io::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace

struct WorkerPool::Ticket {
  std::uint32_t kind = 0;
  std::string arguments;
  io::UniqueFd file;
  std::function<error::Result<void>(const Reply&)> check;
  std::mutex mutex;
  std::shared_ptr<io::Wakeup> wakeup;  // reset when the caller leaves, so a late job never touches its loop
  bool done = false;
  Outcome outcome;
};

// PR_SET_PDEATHSIG ties a worker to the thread that forked it: every worker is forked by this one thread, which
// lives as long as the pool, while the threads that run jobs come and go.
class WorkerPool::Spawner {
 public:
  explicit Spawner(std::string name)
      : thread_([this, name = std::move(name)] {
          io::NameThisThread(name);
          Serve();
        }) {}
  ~Spawner() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Forks a worker on this thread; the caller waits.
  error::Result<WorkerProcess> Spawn(const SpawnOptions& options) {
    std::optional<error::Result<WorkerProcess>> result;
    std::unique_lock lock(mutex_);
    tasks_.push_back([&] {
      auto spawned = SpawnWorker(options);
      const std::lock_guard done_lock(mutex_);
      result.emplace(std::move(spawned));
      done_.notify_all();
    });
    ready_.notify_one();
    done_.wait(lock, [&result] { return result.has_value(); });
    return std::move(*result);
  }

  // Runs `task` on this thread, later.
  void Post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is made
};

// One worker process; looked after by a thread of the pool while it has work.
class WorkerPool::Slot {
 public:
  Slot(const PoolOptions& options, Spawner& spawner) : options_(options), spawner_(spawner) {}
  ~Slot() { Stop(); }

  pid_t Pid() const { return pid_.load(); }

  bool looked_after = false;  // a thread looks after it; under the pool's mutex

  // A worker ready for a job, started if need be; the failure when none could be.
  std::optional<JobFailure> EnsureStarted() {
    if (worker_.socket.valid()) return std::nullopt;
    return Adopt(spawner_.Spawn(options_.spawn));
  }

  // Takes the worker just forked once it says it is ready; the failure when it does not.
  std::optional<JobFailure> Adopt(error::Result<WorkerProcess> spawned) {
    if (!spawned)
      return Failed(Failure::kNotStarted, "worker could not be started: " + std::string(spawned.error().Message()));
    worker_ = std::move(spawned.value());
    pid_ = worker_.pid;
    auto hello = ReceiveMessage(worker_.socket.get(), kMaxMessageBytes,
                                std::chrono::steady_clock::now() + options_.start_time_limit);
    std::string why;
    if (!hello) {
      why = std::string(hello.error().Message());
    } else if (hello->closed) {
      why = "it ended before it was ready (" + DescribeWaitStatus(Reap(worker_.pid, kExitGrace)) + ")";
      worker_.pid = -1;
    } else if (auto ready = ParseReady(Bytes(hello->bytes), hello->files); !ready) {
      why = std::string(ready.error().Message());
    }
    if (!why.empty()) {
      Stop();
      return Failed(Failure::kNotStarted, "worker could not be started: " + why);
    }
    if (options_.observer != nullptr) options_.observer->OnWorkerStarted();
    return std::nullopt;
  }

  Outcome RunOn(Ticket& ticket) {
    Outcome outcome;
    if (auto failure = EnsureStarted()) {
      outcome.failure = std::move(failure);
      return outcome;
    }
    const std::uint64_t job_id = ++last_job_id_;
    JobMessage message{job_id, ticket.kind, options_.job_cpu_seconds, ticket.file.valid(), ticket.arguments};
    if (!SendMessage(worker_.socket.get(), EncodeJob(message), ticket.file.get())) {
      // The worker went away while it waited for work, so the job never reached it: it gets a new one.
      Ended();
      if (auto failure = EnsureStarted()) {
        outcome.failure = std::move(failure);
        return outcome;
      }
      if (!SendMessage(worker_.socket.get(), EncodeJob(message), ticket.file.get())) {
        outcome.failure = Ended();
        return outcome;
      }
    }
    ticket.file = io::UniqueFd();
    const auto deadline = std::chrono::steady_clock::now() + options_.job_time_limit;
    ReplyReader reader(job_id, options_.max_reply_bytes);
    for (;;) {
      auto received = ReceiveMessage(worker_.socket.get(), kMaxMessageBytes, deadline);
      if (!received && received.error().IsTimeout()) {
        Kill();
        outcome.failure =
            Failed(Failure::kTimedOut, "worker ran past its time limit (" + Seconds(options_.job_time_limit) + ")");
        return outcome;
      }
      if (received && received->closed) {
        outcome.failure = Ended();
        return outcome;
      }
      error::Result<bool> whole =
          received ? reader.Feed(Bytes(received->bytes), received->files) : error::Result<bool>(received.error());
      if (!whole) {
        Kill();
        outcome.failure = Failed(Failure::kMalformedReply,
                                 "worker sent a malformed reply (" + std::string(whole.error().Message()) + ")");
        return outcome;
      }
      if (whole.value()) break;
    }
    outcome.reply = reader.Take();
    switch (outcome.reply.outcome) {
      case ReplyOutcome::kHandled:
        if (ticket.check) {
          if (auto checked = ticket.check(outcome.reply); !checked) {
            Kill();
            outcome.failure = Failed(Failure::kMalformedReply,
                                     "worker sent a malformed reply (" + std::string(checked.error().Message()) + ")");
          }
        }
        break;
      case ReplyOutcome::kOutOfMemory:
        Stop();
        outcome.failure = Failed(Failure::kOutOfMemory, MemoryReason());
        break;
      case ReplyOutcome::kBadJob:
        outcome.failure = Failed(Failure::kRefused, "worker refused the job (" + outcome.reply.reason + ")");
        break;
    }
    return outcome;
  }

  // Closes the worker's socket, which ends it; Stop reaps it.
  void Close() { worker_.socket = io::UniqueFd(); }

  // Closes the worker's socket, which ends it, and reaps it.
  void Stop() {
    Close();
    if (worker_.pid > 0) Reap(worker_.pid, kExitGrace);
    worker_.pid = -1;
    pid_ = -1;
  }

 private:
  std::string MemoryReason() const {
    const std::uint64_t limit = options_.spawn.limits.address_space_bytes;
    if (limit == 0) return "worker ran out of memory";
    return "worker ran out of memory (limit " + std::to_string(limit >> 20) + " MiB)";
  }

  // The worker closed its socket: it is dying or dead. Says how it went.
  JobFailure Ended() {
    worker_.socket = io::UniqueFd();
    if (worker_.pid <= 0) return Failed(Failure::kCrashed, "worker ended");  // never waitpid(-1): any child
    const int status = Reap(worker_.pid, kExitGrace);
    worker_.pid = -1;
    pid_ = -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
      return Failed(Failure::kOutOfCpu,
                    "worker ran past its CPU time limit (" + std::to_string(options_.job_cpu_seconds) + " s)");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
      return Failed(Failure::kCrashed,
                    "worker crashed (signal " + std::to_string(SIGSYS) + ", a forbidden system call)");
    if (WIFSIGNALED(status))
      return Failed(Failure::kCrashed, "worker crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
    return Failed(Failure::kCrashed, "worker " + DescribeWaitStatus(status));
  }

  void Kill() {
    if (worker_.pid > 0) ::kill(worker_.pid, SIGKILL);
    worker_.socket = io::UniqueFd();
    if (worker_.pid > 0) Reap(worker_.pid, kExitGrace);
    worker_.pid = -1;
    pid_ = -1;
  }

  const PoolOptions& options_;
  Spawner& spawner_;
  WorkerProcess worker_;
  std::atomic<pid_t> pid_{-1};
  std::uint64_t last_job_id_ = 0;
};

WorkerPool::WorkerPool(PoolOptions options)
    : options_(std::move(options)),
      spawner_(std::make_unique<Spawner>(options_.thread_name + "-fork")),
      threads_(options_.thread_name) {
  const std::size_t count = std::max<std::size_t>(1, options_.workers);
  for (std::size_t i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>(options_, *spawner_));
  // Every worker starts now, so that the first jobs find them ready: forked one after the other, then waited for
  // while they all make ready at once. Jobs that come meanwhile wait for the slots.
  for (const auto& slot : slots_) slot->looked_after = true;
  starting_ = true;
  spawner_->Post([this] {
    std::vector<error::Result<WorkerProcess>> spawned;
    for (std::size_t i = 0; i < slots_.size(); ++i) spawned.push_back(SpawnWorker(options_.spawn));
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i]->Adopt(std::move(spawned[i]));
    const std::lock_guard lock(mutex_);
    starting_ = false;
    started_.notify_all();
    for (const auto& slot : slots_) slot->looked_after = false;
    while (!stopping_ && waiting_ < queue_.size() && StartThread()) {
    }
  });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& waiter : room_waiters_) waiter->Wake();
  }
  work_ready_.notify_all();
  {
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return !starting_; });
  }
  threads_.JoinAll();
  // Told all at once, so that they end together; then reaped, before their forking thread ends.
  for (const auto& slot : slots_) slot->Close();
  for (const auto& slot : slots_) slot->Stop();
  spawner_.reset();
}

bool WorkerPool::StartThread() {
  const auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot->looked_after; });
  if (free == slots_.end()) return false;
  Slot& slot = **free;
  slot.looked_after = true;
  threads_.Start([this, &slot] { LookAfter(slot); });
  return true;
}

void WorkerPool::LookAfter(Slot& slot) {
  slot.EnsureStarted();
  while (std::shared_ptr<Ticket> ticket = Take(slot)) {
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = slot.RunOn(*ticket);
    if (options_.observer != nullptr) {
      std::optional<Failure> failure;
      if (outcome.failure) failure = outcome.failure->kind;
      options_.observer->OnJobFinished(failure, std::chrono::steady_clock::now() - started);
    }
    std::lock_guard done_lock(ticket->mutex);
    ticket->outcome = std::move(outcome);
    ticket->done = true;
    if (ticket->wakeup) ticket->wakeup->Wake();
  }
}

std::vector<pid_t> WorkerPool::WorkerPids() const {
  std::vector<pid_t> pids;
  for (const auto& slot : slots_) pids.push_back(slot->Pid());
  return pids;
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::Take(Slot& slot) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  work_ready_.wait_for(lock, options_.thread_linger, [this] { return stopping_ || !queue_.empty(); });
  --waiting_;
  if (!stopping_ && queue_.empty()) {
    // Let go under the same lock that found nothing, so that the next job starts a thread on it. The worker stays.
    slot.looked_after = false;
    return nullptr;
  }
  if (stopping_) {
    // Jobs still queued end now; the callers are told so.
    for (const auto& ticket : queue_) {
      std::lock_guard done_lock(ticket->mutex);
      ticket->outcome.failure = Failed(Failure::kStopped, "the worker pool is stopping");
      ticket->done = true;
      if (ticket->wakeup) ticket->wakeup->Wake();
    }
    queue_.clear();
    return nullptr;
  }
  std::shared_ptr<Ticket> ticket = std::move(queue_.front());
  queue_.pop_front();
  if (!room_waiters_.empty()) {
    room_waiters_.front()->Wake();
    room_waiters_.pop_front();
  }
  return ticket;
}

Outcome WorkerPool::Run(Job job) {
  auto ticket = std::make_shared<Ticket>();
  ticket->kind = job.kind;
  ticket->arguments = std::move(job.arguments);
  ticket->check = std::move(job.check);
  if (ticket->arguments.size() > kMaxJobArgumentBytes) {
    Outcome refused;
    refused.failure = Failed(Failure::kRefused, "job arguments longer than the limit");
    return refused;
  }
  if (job.file >= 0) {
    ticket->file = Reopened(job.file);
    if (!ticket->file.valid()) {
      Outcome refused;
      refused.failure = Failed(Failure::kRefused, std::string("cannot pass the file: ") + std::strerror(errno));
      return refused;
    }
  }
  ticket->wakeup = io::Wakeup::ForCaller();
  {
    std::unique_lock lock(mutex_);
    const auto room_deadline = std::chrono::steady_clock::now() + options_.queue_wait;
    while (!stopping_ && queue_.size() >= std::max<std::size_t>(1, options_.queue_limit)) {
      if (std::chrono::steady_clock::now() >= room_deadline) {
        Outcome busy;
        busy.failure = Failed(Failure::kBusy, "every worker stayed busy for " + Seconds(options_.queue_wait));
        return busy;
      }
      // Withdrawn also when the caller's coroutine is unwound while it waits.
      struct Withdraw {
        std::unique_lock<std::mutex>& lock;
        std::deque<std::shared_ptr<io::Wakeup>>& waiters;
        std::shared_ptr<io::Wakeup> room = io::Wakeup::ForCaller();
        ~Withdraw() {
          if (!lock.owns_lock()) lock.lock();
          std::erase(waiters, room);
        }
      } withdraw{lock, room_waiters_};
      room_waiters_.push_back(withdraw.room);
      withdraw.room->WaitUntil(lock, room_deadline);
    }
    if (stopping_) {
      Outcome stopped;
      stopped.failure = Failed(Failure::kStopped, "the worker pool is stopping");
      return stopped;
    }
    queue_.push_back(ticket);
    // Every waiting thread may already be promised a ticket queued before this one.
    if (waiting_ < queue_.size()) StartThread();
  }
  work_ready_.notify_one();

  std::unique_lock lock(ticket->mutex);
  struct Leave {
    std::unique_lock<std::mutex>& lock;
    Ticket& ticket;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      ticket.wakeup.reset();
    }
  } leave{lock, *ticket};
  while (!ticket->done) ticket->wakeup->WaitUntil(lock, std::chrono::steady_clock::now() + kWaitSlice);
  return std::move(ticket->outcome);
}

}  // namespace velk::proc
