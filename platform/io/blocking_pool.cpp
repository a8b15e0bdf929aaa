#include "platform/io/blocking_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace velk::io {

namespace {

// How long one wait lasts before it is renewed; a job has no time limit of its own.
constexpr std::chrono::hours kWaitSlice{1};

// What the caller of one job and the thread that runs it share.
struct Ticket {
  std::mutex mutex;
  std::shared_ptr<Wakeup> wakeup;  // reset when the caller leaves, so a late job never touches its loop
  bool done = false;
  std::exception_ptr failure;
};

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t BlockingPool::DefaultThreads() { return std::max<std::size_t>(2, UsableCores() / 4); }

BlockingPool::BlockingPool(std::size_t threads, std::size_t queue_limit, std::string name,
                           std::chrono::milliseconds linger)
    : most_threads_(std::max<std::size_t>(1, threads)),
      queue_limit_(std::max<std::size_t>(1, queue_limit)),
      linger_(linger),
      threads_(std::move(name)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  threads_.JoinAll();
}

void BlockingPool::Hand(std::function<void()> work) {
  auto ticket = std::make_shared<Ticket>();
  ticket->wakeup = Wakeup::ForCaller();
  {
    std::unique_lock lock(mutex_);
    while (queue_.size() >= queue_limit_) {
      // Withdrawn also when the caller's coroutine is unwound while it waits: its loop may be gone before a
      // thread takes the next job.
      struct Withdraw {
        std::unique_lock<std::mutex>& lock;
        std::deque<std::shared_ptr<Wakeup>>& waiters;
        std::shared_ptr<Wakeup> room = Wakeup::ForCaller();
        ~Withdraw() {
          if (!lock.owns_lock()) lock.lock();
          std::erase(waiters, room);
        }
      } withdraw{lock, room_waiters_};
      room_waiters_.push_back(withdraw.room);
      withdraw.room->WaitUntil(lock, std::chrono::steady_clock::now() + kWaitSlice);
    }
    queue_.push_back([ticket, work = std::move(work)] {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard done_lock(ticket->mutex);
      ticket->failure = failure;
      ticket->done = true;
      if (ticket->wakeup) ticket->wakeup->Wake();
    });
    // Every waiting thread may already be promised a job queued before this one.
    if (waiting_ < queue_.size() && started_ < most_threads_) {
      ++started_;
      threads_.Start([this] { Work(); });
    }
  }
  work_ready_.notify_one();

  std::unique_lock lock(ticket->mutex);
  // Also when the caller's coroutine is unwound while it waits: its loop may be gone before the job ends.
  struct Leave {
    std::unique_lock<std::mutex>& lock;
    Ticket& ticket;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      ticket.wakeup.reset();
    }
  } leave{lock, *ticket};
  while (!ticket->done) ticket->wakeup->WaitUntil(lock, std::chrono::steady_clock::now() + kWaitSlice);
  if (ticket->failure) std::rethrow_exception(ticket->failure);
}

void BlockingPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    work_ready_.wait_for(lock, linger_, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    // Stopping, and every job handed over has run; or nothing came for a while.
    if (queue_.empty()) {
      --started_;
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    if (!room_waiters_.empty()) {
      room_waiters_.front()->Wake();
      room_waiters_.pop_front();
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is let go of before the next wait
    lock.lock();
  }
}

}  // namespace velk::io
