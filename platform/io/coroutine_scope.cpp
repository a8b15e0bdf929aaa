/*
 * Turns waits for a descriptor into suspensions when the calling thread runs a coroutine, and into
 * blocking poll calls otherwise. A thread-local pointer to the current scope decides which, in
 * WaitReady, ReadEmptied and Watch::Wait. On a loop, WaitOn and ReadHome both run their Asio
 * operation through Raced, against an optional timer. Descriptors are borrowed: a registration is
 * released, not closed, when its scope, its Watch or the loop goes away. Watches share a per-loop
 * record with that loop's registry, so either side may end first.
 */
#include "platform/io/coroutine_scope.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace velk::io {

namespace {

namespace net = boost::asio;

// The scope of the coroutine running on each thread. Switched at every suspension, so code deep inside a handler
// finds its coroutine without it being passed through every call.
thread_local CoroutineScope* current_scope = nullptr;

// The deadline is fixed once, so a signal that interrupts poll does not restart the full wait:
// with 100 ms asked for and an interruption after 30 ms, the next round waits at most 70. Without
// a timeout poll gets -1, which means no limit.
bool PollReady(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  pollfd ready{fd, static_cast<short>(what == Readiness::kReadable ? POLLIN : POLLOUT), 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int n = ::poll(&ready, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the caller's next call report the problem
  }
}

// The watches registered with one loop. A loop's reactor goes away with it, so its watches are unregistered when it
// shuts down (services shut down in the reverse order of their making: this one before the reactor).
struct WatchedLoop {
  std::mutex mu;
  bool over = false;
  std::unordered_set<std::optional<net::posix::stream_descriptor>*> descriptors;
};

class WatchRegistry : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit WatchRegistry(net::execution_context& context) : service(context), loop(std::make_shared<WatchedLoop>()) {}
  // Shared with the Watch states registered on this loop, so the mutex and `over` can still be
  // read after the loop and this service are gone.
  const std::shared_ptr<WatchedLoop> loop;

 private:
  // Empties the descriptors inside live Watch states, under the mutex that Watch::Reset takes.
  // Each is released first, because destroying an assigned stream_descriptor would close the
  // caller's fd.
  void shutdown() override {
    std::lock_guard lock(loop->mu);
    loop->over = true;
    for (auto* descriptor : loop->descriptors) {
      descriptor->value().release();
      descriptor->reset();
    }
    loop->descriptors.clear();
  }
};

// Rounded up, so that a wait never ends just before its deadline and is taken again for nothing.
std::optional<std::chrono::milliseconds> TimeLeft(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
}

}  // namespace

struct Watch::State {
  std::shared_ptr<WatchedLoop> loop;
  const net::execution_context* context = nullptr;
  int fd = -1;
  // The registry's set holds this member's address, so a State must stay where it was allocated;
  // handing over its unique_ptr does not move it.
  std::optional<net::posix::stream_descriptor> descriptor;
};

Watch::Watch() = default;

Watch::~Watch() { Reset(); }

void Watch::Reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->loop->mu);
    if (!state_->loop->over && state_->descriptor) {
      state_->descriptor->release();
      state_->descriptor.reset();
      state_->loop->descriptors.erase(&state_->descriptor);
    }
  }
  // Done after the lock is released: this may drop the last reference to the WatchedLoop, and its
  // mutex with it.
  state_.reset();
}

bool Watch::Wait(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  CoroutineScope* scope = CoroutineScope::Current();
  if (scope == nullptr) return PollReady(fd, what, timeout);
  const net::any_io_executor& executor = scope->Yield().get_executor();
  net::execution_context& context = net::query(executor, net::execution::context);
  // An empty descriptor means the loop has shut down; comparing addresses alone would miss a new
  // loop made where the old one stood.
  if (!state_ || state_->context != &context || state_->fd != fd || !state_->descriptor) {
    Reset();
    auto state = std::make_unique<State>();
    state->context = &context;
    state->fd = fd;
    // Made before the registry, so that the loop's reactor exists first and shuts down after it.
    state->descriptor.emplace(executor);
    boost::system::error_code ec;
    state->descriptor->assign(fd, ec);
    if (ec) {
      state->descriptor.reset();
      return scope->Wait(fd, what, timeout);
    }
    state->loop = net::use_service<WatchRegistry>(context).loop;
    std::lock_guard lock(state->loop->mu);
    state->loop->descriptors.insert(&state->descriptor);
    state_ = std::move(state);
  }
  return scope->WaitOn(*state_->descriptor, what, timeout);
}

CoroutineScope::CoroutineScope(net::yield_context yield, int home_fd)
    : yield_(std::move(yield)), outer_(current_scope), home_fd_(home_fd) {
  if (home_fd_ >= 0) {
    boost::system::error_code ec;
    home_.emplace(yield_.get_executor());
    home_->assign(home_fd_, ec);
    if (ec) home_.reset();
  }
  // Set last, so that an exception from the registration above leaves the thread's scope as it
  // was.
  current_scope = this;
}

CoroutineScope::~CoroutineScope() {
  if (home_) home_->release();
  current_scope = outer_;
}

CoroutineScope* CoroutineScope::Current() { return current_scope; }

void CoroutineScope::SetCurrent(CoroutineScope* scope) { current_scope = scope; }

bool CoroutineScope::Wait(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  if (fd == home_fd_ && home_) return WaitOn(*home_, what, timeout);
  net::posix::stream_descriptor visiting(yield_.get_executor());
  boost::system::error_code ec;
  visiting.assign(fd, ec);
  if (ec) return PollReady(fd, what, timeout);  // not a descriptor the loop can watch
  const bool ready = WaitOn(visiting, what, timeout);
  visiting.release();
  return ready;
}

// Runs `start(yield, ec)`, an operation on `descriptor`, until it completes or `timeout` passes (then the descriptor's
// operations are cancelled); false on time-out.
template <class Start>
bool CoroutineScope::Raced(net::posix::stream_descriptor& descriptor_ref,
                           std::optional<std::chrono::milliseconds> timeout, Start&& start) {
  net::posix::stream_descriptor* descriptor = &descriptor_ref;
  // Shared by the coroutine and the timer's handler. Cancelling a timer cannot call back a handler
  // already queued with success, so `over` tells it that the operation has ended and the
  // descriptor may be gone.
  struct Race {
    explicit Race(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    bool over = false;
    bool timed_out = false;
  };
  std::shared_ptr<Race> race;
  if (timeout) {
    race = std::make_shared<Race>(yield_.get_executor());
    race->timer.expires_after(*timeout);
    // The race outlives this frame in the timer's handler; the descriptor is touched only while the wait is on.
    race->timer.async_wait([race, descriptor](boost::system::error_code ec) {
      if (ec || race->over) return;
      race->timed_out = true;
      // Makes a pending operation complete with operation_aborted, which resumes the coroutine.
      // One that completed just before keeps its own result, although timed_out is set.
      descriptor->cancel();
    });
  }
  Suspended([&](const net::yield_context& yield) { start(*descriptor, yield); });
  if (!race) return true;
  race->over = true;
  race->timer.cancel();
  return !race->timed_out;
}

bool CoroutineScope::WaitOn(net::posix::stream_descriptor& descriptor, Readiness what,
                            std::optional<std::chrono::milliseconds> timeout) {
  const auto wait =
      what == Readiness::kReadable ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write;
  return Raced(descriptor, timeout, [&](net::posix::stream_descriptor& d, const net::yield_context& yield) {
    // The error is not passed on: a failed wait counts as ready unless the timer fired, and the
    // caller's next read or write meets the failure.
    boost::system::error_code ec;
    d.async_wait(wait, yield[ec]);
  });
}

std::optional<std::size_t> CoroutineScope::ReadHome(int fd, std::span<const iovec> pieces,
                                                    boost::system::error_code& ec,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  constexpr std::size_t kMostPieces = 8;
  if (fd != home_fd_ || !home_ || pieces.empty() || pieces.size() > kMostPieces) return std::nullopt;
  std::array<net::mutable_buffer, kMostPieces> buffers;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    buffers[i] = net::mutable_buffer(pieces[i].iov_base, pieces[i].iov_len);
  // Covers only the filled slots: three pieces give a span of three out of eight. The array lives
  // in this frame, which stays in place while the coroutine is suspended.
  const std::span<net::mutable_buffer> sequence(buffers.data(), pieces.size());
  std::size_t n = 0;
  boost::system::error_code read_ec;
  const bool in_time = Raced(*home_, timeout, [&](net::posix::stream_descriptor& d, const net::yield_context& yield) {
    n = d.async_read_some(sequence, yield[read_ec]);
  });
  // Tested before the time-out, because input may arrive just as the timer fires; those bytes have
  // already left the descriptor and would be lost if the call reported timed_out.
  if (!read_ec) {
    ec = {};
    return n;
  }
  // An abort becomes timed_out only if the timer fired; other errors, end of input among them,
  // keep their code.
  ec = !in_time && read_ec == net::error::operation_aborted ? net::error::make_error_code(net::error::timed_out)
                                                            : read_ec;
  return 0;
}

// Reads first and looks at the deadline only when nothing is there, so waiting input is returned
// even after the deadline. `fd` must be non-blocking, or readv itself blocks and the deadline goes
// unseen.
std::size_t ReadSome(int fd, std::span<const iovec> pieces, boost::system::error_code& ec,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  ec = {};
  if (pieces.empty()) return 0;
  for (;;) {
    const ssize_t n = ::readv(fd, pieces.data(), static_cast<int>(pieces.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const std::optional<std::chrono::milliseconds> left = TimeLeft(deadline);
      // A deadline 0.3 ms ahead gives 1 ms and one more wait; one that passed 0.3 ms ago rounds up
      // to 0 and ends here.
      if ((left && left->count() <= 0) || !WaitReady(fd, Readiness::kReadable, left)) {
        ec = net::error::timed_out;
        return 0;
      }
      continue;
    }
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t ReadEmptied(int fd, std::span<const iovec> pieces, boost::system::error_code& ec,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (CoroutineScope* scope = CoroutineScope::Current())
    if (std::optional<std::size_t> n = scope->ReadHome(fd, pieces, ec, TimeLeft(deadline))) return *n;
  // ReadHome declines before it reads anything, so starting over here loses no input.
  return ReadSome(fd, pieces, ec, deadline);
}

bool WaitReady(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  if (CoroutineScope* scope = CoroutineScope::Current()) return scope->Wait(fd, what, timeout);
  return PollReady(fd, what, timeout);
}

}  // namespace velk::io
