#include "app/health.hpp"

#include "module/errors/http_status_handler.hpp"

namespace velk::app {

Health::Health(sql::Pool* pool) : pool_(pool) {
  if (pool_ != nullptr) pinger_ = std::thread([this] { Run(); });
}

Health::~Health() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

void Health::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || wanted_ > done_; });
    if (stop_) return;
    const std::uint64_t answering = wanted_;
    lock.unlock();
    error::Error failure;
    sql::PooledConnection conn;
    if (sql::DbError err = pool_->Acquire(conn))
      failure = err.error;
    else if (sql::DbError ping = conn->Ping())
      failure = ping.error;
    conn.Release();
    lock.lock();
    last_failure_ = std::move(failure);
    done_ = answering;
    changed_.notify_all();
  }
}

error::Result<void> Health::Check() {
  if (pool_ == nullptr) return error::Error("no database");
  std::unique_lock lock(mutex_);
  // Every request asked while a ping runs is answered by the next one, which starts after it.
  const std::uint64_t ticket = ++wanted_;
  changed_.notify_all();
  if (!changed_.wait_for(lock, kLimit, [&] { return done_ >= ticket; }))
    return error::Error("no answer within " + std::to_string(kLimit.count()) + " ms");
  return last_failure_;
}

void Health::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  w.Header().set("Cache-Control", "no-store");
  if (shutting_down_.load()) return errors::WriteErrorReply(w, 503, "shutting down");
  const error::Result<void> answered = Check();
  if (!answered)
    return errors::WriteErrorReply(w, 503, "database unavailable: " + std::string(answered.error().Message()));
  errors::WriteErrorReply(w, 200, "ok");
}

}  // namespace velk::app
