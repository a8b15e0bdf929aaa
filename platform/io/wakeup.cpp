/*
 * Puts a plain thread to sleep on a condition variable, or a coroutine on a timer that Wake()
 * cancels; woken_, guarded by the caller's mutex, tells waking from time-out.
 */
#include "platform/io/wakeup.hpp"

#include <boost/asio/post.hpp>

#include "platform/io/coroutine_scope.hpp"

namespace velk::io {

Wakeup::Wakeup(Private, std::optional<boost::asio::any_io_executor> loop) : loop_(std::move(loop)) {
  if (loop_) timer_.emplace(*loop_);
}

std::shared_ptr<Wakeup> Wakeup::ForCaller() {
  CoroutineScope* scope = CoroutineScope::Current();
  if (scope == nullptr) return std::make_shared<Wakeup>(Private{}, std::nullopt);
  return std::make_shared<Wakeup>(Private{}, scope->Yield().get_executor());
}

bool Wakeup::WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  CoroutineScope* scope = CoroutineScope::Current();
  if (!loop_ || scope == nullptr) {
    woken_signal_.wait_until(lock, deadline, [this] { return woken_; });
    return woken_;
  }
  if (woken_) return true;
  timer_->expires_at(deadline);
  lock.unlock();
  // Wake() posts the timer's cancel to this loop, which runs it only once this coroutine is suspended here.
  scope->Suspended([this](const boost::asio::yield_context& yield) {
    // Wake()'s cancel ends the wait with an error, which lands in ec instead of being thrown.
    boost::system::error_code ec;
    timer_->async_wait(yield[ec]);
  });
  lock.lock();
  return woken_;
}

void Wakeup::Wake() {
  // woken_ is never cleared, so a Wakeup serves one waking.
  if (woken_) return;
  woken_ = true;
  if (!loop_) {
    woken_signal_.notify_one();
    return;
  }
  // Holding self keeps the timer alive until the posted cancel has run.
  boost::asio::post(*loop_, [self = shared_from_this()] { self->timer_->cancel(); });
}

}  // namespace velk::io
