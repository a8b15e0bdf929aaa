#include "platform/sql/pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/io/wakeup.hpp"
#include "platform/log/log.hpp"

namespace velk::sql {
namespace {

constexpr int kOpenTries = 3;
// A connection returned this recently is handed out without the poll for a hang-up: a statement that finds it dead
// is tried again on a new one anyway.
constexpr std::chrono::milliseconds kFreshIdle{1000};

bool IsStaleConnectionError(const DbError& err) {
  return err.number == kServerGoneError || err.number == kServerLostError || err.number == kConnectionKilledError;
}

}  // namespace

struct PooledConnection::Shared {
  Shared(Options o, PoolOptions l) : options(std::move(o)), limits(l) {}

  const Options options;
  const PoolOptions limits;
  // The client's own diagnostics: "[mysql] " and the standard log header, on standard error.
  const log::Logger diagnostics{STDERR_FILENO, "[mysql] ",
                                log::Logger::kDate | log::Logger::kTime | log::Logger::kShortFile};
  mutable std::mutex mu;
  // Callers waiting for a connection to come back, first come first; a coroutine waits suspended on its loop.
  std::deque<std::shared_ptr<io::Wakeup>> freed_waiters;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle;  // the most recently returned last
  // Lent out now: Cut shuts their sockets down. A connection leaves this set before it is closed, so a cut never
  // reaches a descriptor that was closed and reused.
  std::unordered_set<Connection*> lent;
  std::unordered_set<OpeningCut*> opening;  // connections being opened now
  std::condition_variable reap;
  std::size_t open = 0;     // idle + borrowed + being opened
  std::size_t waiting = 0;  // callers blocked in Reserve
  bool closed = false;
  std::atomic<PoolObserver*> observer{nullptr};

  // Takes a slot for a new connection or an idle one, waiting for one to come back when max_open are in use.
  DbError Reserve(std::unique_ptr<Connection>& reused, std::chrono::nanoseconds& waited,
                  std::chrono::steady_clock::time_point& idle_since) {
    std::unique_lock lock(mu);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limits.wait_for_free;
    struct WaitClock {
      const std::chrono::steady_clock::time_point start;
      std::chrono::nanoseconds& waited;
      bool did_wait = false;
      ~WaitClock() {
        if (did_wait) waited = std::chrono::steady_clock::now() - start;
      }
    } clock{start, waited};
    for (;;) {
      if (closed) return DbError::Make("sql: database is closed");
      if (!idle.empty()) {
        reused = std::move(idle.back().conn);
        idle_since = idle.back().since;
        idle.pop_back();
        lent.insert(reused.get());
        return {};
      }
      if (limits.max_open == 0 || open < limits.max_open) {
        ++open;
        return {};
      }
      ++waiting;
      clock.did_wait = true;
      auto wakeup = io::Wakeup::ForCaller();
      freed_waiters.push_back(wakeup);
      const bool woken = wakeup->WaitUntil(lock, deadline);
      --waiting;
      if (!woken) std::erase(freed_waiters, wakeup);
      if (!woken && idle.empty() && open >= limits.max_open && !closed) {
        return DbError::Make("sql: no free database connection within " + std::to_string(limits.wait_for_free.count()) +
                             " ms (" + std::to_string(limits.max_open) + " open)");
      }
    }
  }

  // Opens `conn` as a lent connection that Cut reaches while it is still being opened.
  DbError OpenLent(Connection& conn) {
    OpeningCut cut;
    {
      std::lock_guard lock(mu);
      if (closed) return DbError::Make("sql: database is closed");
      opening.insert(&cut);
    }
    DbError err = Connection::Open(options, conn, &cut);
    std::lock_guard lock(mu);
    opening.erase(&cut);
    if (!err) {
      lent.insert(&conn);
      if (cut.WasCut()) conn.Cut();
    }
    return err;
  }
  // Marks a connection as no longer lent.
  void TakeBack(Connection* conn) {
    std::lock_guard lock(mu);
    lent.erase(conn);
  }

  // Gives up the slot of a connection that is closed, or was never opened.
  void Drop(std::unique_ptr<Connection> conn) {
    TakeBack(conn.get());
    conn.reset();  // closing talks to the server: not under the lock
    std::lock_guard lock(mu);
    --open;
    WakeOne();
  }

  // Wakes the longest waiting caller, or every one; call with `mu` held.
  void WakeOne() {
    if (freed_waiters.empty()) return;
    freed_waiters.front()->Wake();
    freed_waiters.pop_front();
  }
  void WakeAll() {
    for (auto& waiter : freed_waiters) waiter->Wake();
    freed_waiters.clear();
  }

  void Return(std::unique_ptr<Connection> conn) {
    if (conn->IsBroken()) return Drop(std::move(conn));
    {
      std::lock_guard lock(mu);
      lent.erase(conn.get());
      // Beyond max_idle a connection lingers for a while, and a caller waiting for one takes it over: closing
      // it would only make the next statement open a new one.
      const bool keep = idle.size() < limits.max_idle || idle.size() < waiting || limits.idle_linger.count() > 0;
      if (!closed && keep) {
        idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
        conn = nullptr;
      }
    }
    if (conn) return Drop(std::move(conn));
    std::lock_guard lock(mu);
    WakeOne();
  }
};

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), reused_(other.reused_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    reused_ = other.reused_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { Release(); }

DbError PooledConnection::Run(const StatementCall& call) {
  DbError err = call(*conn_);
  if (err && pool_ != nullptr)
    if (PoolObserver* observer = pool_->observer.load(std::memory_order_relaxed))
      observer->Failed(err.TimedOut() ? "timeout" : err.IsClientError() ? "client" : "server");
  return err;
}

void PooledConnection::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
  reused_ = false;
}

Pool::Pool(Options options, PoolOptions limits)
    : shared_(std::make_shared<PooledConnection::Shared>(std::move(options), limits)) {
  if (shared_->limits.idle_linger.count() > 0) reaper_ = std::thread([this] { ReapLingering(); });
}

Pool::~Pool() {
  Close();
  if (reaper_.joinable()) reaper_.join();
}

void Pool::ReapLingering() {
  PooledConnection::Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  while (!s.closed) {
    s.reap.wait_for(lock, s.limits.idle_linger);
    const auto cutoff = std::chrono::steady_clock::now() - s.limits.idle_linger;
    // The oldest returned stand first; the busy end (the back) stays warm.
    std::size_t expired = 0;
    while (s.idle.size() - expired > s.limits.max_idle && s.idle[expired].since <= cutoff) ++expired;
    if (expired == 0) continue;
    std::vector<PooledConnection::Shared::Idle> closing(
        std::make_move_iterator(s.idle.begin()),
        std::make_move_iterator(s.idle.begin() + static_cast<std::ptrdiff_t>(expired)));
    s.idle.erase(s.idle.begin(), s.idle.begin() + static_cast<std::ptrdiff_t>(expired));
    s.open -= expired;
    lock.unlock();
    closing.clear();  // closing talks to the server: not under the lock
    lock.lock();
    s.WakeAll();
  }
}

DbError Pool::Acquire(PooledConnection& out) {
  out.Release();
  PoolObserver* observer = shared_->observer.load(std::memory_order_relaxed);
  for (;;) {
    std::unique_ptr<Connection> conn;
    std::chrono::nanoseconds waited{0};
    std::chrono::steady_clock::time_point idle_since;
    DbError reserved = shared_->Reserve(conn, waited, idle_since);
    if (observer != nullptr && waited.count() > 0) observer->Waited(waited);
    if (reserved) {
      if (observer != nullptr) observer->Failed("pool");
      return reserved;
    }
    if (conn) {
      if (std::chrono::steady_clock::now() - idle_since >= kFreshIdle && conn->LooksDead()) {
        shared_->diagnostics.Print("closing bad idle connection: closed by the server");
        shared_->Drop(std::move(conn));
        continue;
      }
      out.pool_ = shared_;
      out.conn_ = std::move(conn);
      out.reused_ = true;
      return {};
    }
    conn = std::make_unique<Connection>();
    if (DbError err = shared_->OpenLent(*conn)) {
      shared_->Drop(std::move(conn));
      if (observer != nullptr) observer->Failed("connect");
      return err;
    }
    out.pool_ = shared_;
    out.conn_ = std::move(conn);
    out.reused_ = false;
    return {};
  }
}

DbError Pool::Run(const StatementCall& call) {
  for (int attempt = 0;; ++attempt) {
    PooledConnection conn;
    if (DbError err = Acquire(conn)) return err;
    DbError err = conn.Run(call);
    if (err && attempt == 0 && call.Repeatable() && conn.Reused() && IsStaleConnectionError(err)) {
      shared_->diagnostics.Print("closing bad idle connection: " + std::string(err.Message()));
      conn->MarkBroken();
      continue;
    }
    return err;
  }
}

void Pool::Close() {
  std::vector<PooledConnection::Shared::Idle> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->open -= idle.size();
    shared_->WakeAll();
  }
  shared_->reap.notify_all();
  idle.clear();
}

void Pool::Cut() {
  Close();
  std::lock_guard lock(shared_->mu);
  for (Connection* conn : shared_->lent) conn->Cut();
  for (OpeningCut* cut : shared_->opening) cut->Cut();
}

std::size_t Pool::OpenCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

const Options& Pool::GetOptions() const { return shared_->options; }

const PoolOptions& Pool::GetPoolOptions() const { return shared_->limits; }

void Pool::SetObserver(PoolObserver* observer) { shared_->observer.store(observer); }

DbError OpenAndPing(Pool& pool) {
  auto& shared = *pool.shared_;
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> conn;
    std::chrono::nanoseconds waited{0};
    std::chrono::steady_clock::time_point idle_since;
    if (DbError err = shared.Reserve(conn, waited, idle_since)) return err;
    if (!conn) {
      conn = std::make_unique<Connection>();
      if (DbError err = shared.OpenLent(*conn)) {
        shared.Drop(std::move(conn));
        // Only a server that hung up before its greeting (or during the handshake) is worth another try.
        if (err.number != kServerLostError && err.number != kServerGoneError) return err;
        shared.diagnostics.Print(err.Message());
        if (attempt == kOpenTries) return DbError::Make("driver: bad connection");
        continue;
      }
    }
    if (DbError err = conn->Ping()) {
      shared.Drop(std::move(conn));
      return err;
    }
    shared.Return(std::move(conn));
    return {};
  }
}

}  // namespace velk::sql
