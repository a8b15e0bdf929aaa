/*
 * Answers the readiness probe by sharing database pings among the requests that wait for them.
 * Each check takes a ticket from wanted_, and a single pinger raises done_ to the highest ticket
 * its ping covers, then wakes the waiters. The mutex guards the counters, the last failure and the
 * waiter list, and is released while a ping runs.
 */
#include "app/health.hpp"

#include "module/errors/http_status_handler.hpp"
#include "platform/json/writer.hpp"

namespace velk::app {

Health::Health(sql::Pool* pool) : pool_(pool) {}

// A ping in progress ends by itself: every wait in it has a limit.
Health::~Health() { pinger_.JoinAll(); }

error::Error Health::PingOnce() {
  sql::PooledConnection conn;
  if (sql::DbError err = pool_->Acquire(conn)) return err.error;
  if (sql::DbError ping = conn->Ping(kLimit)) return ping.error;
  return {};
}

void Health::RunPings() {
  std::unique_lock lock(mutex_);
  while (done_ < wanted_) {
    // Every request asked while a ping runs is answered by the next one, which starts after it.
    const std::uint64_t answering = wanted_;
    lock.unlock();
    error::Error failure = PingOnce();
    lock.lock();
    last_failure_ = std::move(failure);
    // With ticket 1 being pinged, tickets 2 and 3 may arrive; done_ becomes 1, the loop runs again
    // with answering = 3, and one ping serves both.
    done_ = answering;
    for (auto& waiter : waiters_) waiter->Wake();
    waiters_.clear();
  }
  // Cleared under the same lock hold as the last loop test, so a new ticket is either seen by this
  // pinger or starts another.
  pinging_ = false;
}

error::Result<void> Health::Check() {
  if (pool_ == nullptr) return error::Error("no database");
  // Fixed once, so being woken for an earlier ping does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++wanted_;
  if (!pinging_) {
    pinging_ = true;
    pinger_.Start([this] { RunPings(); });
  }
  while (done_ < ticket) {
    auto wakeup = io::Wakeup::ForCaller();
    waiters_.push_back(wakeup);
    if (!wakeup->WaitUntil(lock, deadline)) {
      // On a timeout the entry must leave the list by itself; done_ is then read again, as the
      // answer may have come at the last moment.
      std::erase(waiters_, wakeup);
      if (done_ < ticket) return error::Error("no answer within " + std::to_string(kLimit.count()) + " ms");
    }
  }
  return last_failure_;
}

void Health::Reply(http::ResponseWriter& w, int status, std::string_view message) const {
  const std::vector<files::StorageWatchState> states =
      watch_states_ ? watch_states_() : std::vector<files::StorageWatchState>{};
  // Without storages the reply stays the one every probe knows.
  if (states.empty()) return errors::WriteErrorReply(w, status, message);
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body = "{\"status\":";
  json::AppendQuoted(body, message);
  body += ",\"watch\":[";
  for (const files::StorageWatchState& s : states) {
    // The list opens with '[', so only entries after the first find a '}' and get a comma.
    if (body.back() == '}') body += ',';
    body += "{\"storage\":" + std::to_string(s.storage) + ",\"state\":";
    json::AppendQuoted(body, files::WatchStateName(s.state));
    body += '}';
  }
  body += "]}\n";
  w.Write(body);
}

void Health::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  w.Header().set("Cache-Control", "no-store");
  // Tested before the ping, so shutdown is reported without touching the database.
  if (shutting_down_.load()) return Reply(w, 503, "shutting down");
  const error::Result<void> answered = Check();
  if (!answered) return Reply(w, 503, "database unavailable: " + std::string(answered.error().Message()));
  Reply(w, 200, "ok");
}

}  // namespace velk::app
