#include "platform/io/coroutine_scope.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>

namespace velk::io {

namespace {

namespace net = boost::asio;

// The scope of the coroutine running on each thread. Switched at every suspension, so code deep inside a handler
// finds its coroutine without it being passed through every call.
thread_local CoroutineScope* current_scope = nullptr;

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

}  // namespace

CoroutineScope::CoroutineScope(net::yield_context yield, int home_fd)
    : yield_(std::move(yield)), outer_(current_scope), home_fd_(home_fd) {
  if (home_fd_ >= 0) {
    boost::system::error_code ec;
    home_.emplace(yield_.get_executor());
    home_->assign(home_fd_, ec);
    if (ec) home_.reset();
  }
  current_scope = this;
}

CoroutineScope::~CoroutineScope() {
  if (home_) home_->release();
  current_scope = outer_;
}

CoroutineScope* CoroutineScope::Current() { return current_scope; }

void CoroutineScope::SetCurrent(CoroutineScope* scope) { current_scope = scope; }

bool CoroutineScope::Wait(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  net::posix::stream_descriptor* descriptor = nullptr;
  std::optional<net::posix::stream_descriptor> visiting;
  if (fd == home_fd_ && home_) {
    descriptor = &*home_;
  } else {
    boost::system::error_code ec;
    visiting.emplace(yield_.get_executor());
    visiting->assign(fd, ec);
    if (ec) return PollReady(fd, what, timeout);  // not a descriptor the loop can watch
    descriptor = &*visiting;
  }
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
      descriptor->cancel();
    });
  }
  const auto wait =
      what == Readiness::kReadable ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write;
  Suspended([&](const net::yield_context& yield) {
    boost::system::error_code ec;
    descriptor->async_wait(wait, yield[ec]);
  });
  if (visiting) visiting->release();
  if (!race) return true;
  race->over = true;
  race->timer.cancel();
  return !race->timed_out;
}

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
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        // Rounded up, so that a wait never ends just before its deadline and is taken again for nothing.
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left->count() <= 0 || !WaitReady(fd, Readiness::kReadable, left)) {
          ec = net::error::timed_out;
          return 0;
        }
        continue;
      }
      WaitReady(fd, Readiness::kReadable);
      continue;
    }
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

bool WaitReady(int fd, Readiness what, std::optional<std::chrono::milliseconds> timeout) {
  if (CoroutineScope* scope = CoroutineScope::Current()) return scope->Wait(fd, what, timeout);
  return PollReady(fd, what, timeout);
}

}  // namespace velk::io
