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
// A connection returned this recently is lent without the poll for a hang-up: a statement run by the pool that finds
// it dead is tried again on a new one anyway.
constexpr std::chrono::milliseconds kFreshIdle{1000};

bool IsStaleConnectionError(const DbError& err) {
  return err.number == kServerGoneError || err.number == kServerLostError || err.number == kConnectionKilledError;
}

}  // namespace

// One thread's idle connections and those lent on it. Its lock is contended only when another thread takes its
// idle ones, returns one lent here, or the pool is cut, reaped or closed.
struct alignas(64) PooledConnection::Shard {
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu;
  std::vector<Idle> idle;  // the most recently returned last
  // Lent out now: Cut shuts their sockets down. A connection leaves this list before it is closed, so a cut never
  // reaches a descriptor that was closed and reused.
  std::vector<Connection*> lent;
  std::atomic<std::size_t> idle_count{0};  // read without the lock, to pass over empty shards

  void Unlend(Connection* conn) {
    auto at = std::find(lent.begin(), lent.end(), conn);
    if (at == lent.end()) return;
    *at = lent.back();
    lent.pop_back();
  }
};

namespace {

// The shard of the calling thread: threads are numbered once, in the order they first use a pool.
std::size_t ThreadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

std::size_t ShardCount() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64); }

}  // namespace

struct PooledConnection::Shared {
  Shared(Options o, PoolOptions l) : options(std::move(o)), limits(l), shards(ShardCount()) {
    for (auto& shard : shards) shard = std::make_unique<Shard>();
  }

  using Idle = Shard::Idle;

  const Options options;
  const PoolOptions limits;
  // The client's own diagnostics: "[mysql] " and the standard log header, on standard error.
  const log::Logger diagnostics{STDERR_FILENO, "[mysql] ",
                                log::Logger::kDate | log::Logger::kTime | log::Logger::kShortFile};
  std::vector<std::unique_ptr<Shard>> shards;
  // Taken before a shard's lock, never after one.
  mutable std::mutex mu;
  // Callers waiting for a connection to come back, first come first; a coroutine waits suspended on its loop.
  std::deque<std::shared_ptr<io::Wakeup>> freed_waiters;
  std::unordered_set<OpeningCut*> opening;  // connections being opened now
  std::condition_variable reap;
  std::atomic<std::size_t> open{0};        // idle + borrowed + being opened
  std::atomic<std::size_t> idle_total{0};  // idle in all shards
  std::atomic<std::size_t> waiting{0};     // callers in Reserve's wait
  std::atomic<bool> closed{false};
  std::atomic<bool> cut{false};
  std::atomic<PoolObserver*> observer{nullptr};

  Shard& Home() { return *shards[ThreadSlot() % shards.size()]; }

  // Takes the most recently returned idle connection of `from` and lends it on `home`.
  bool TakeIdle(Shard& from, Shard& home, std::unique_ptr<Connection>& reused,
                std::chrono::steady_clock::time_point& idle_since) {
    std::unique_lock lock(from.mu);
    if (from.idle.empty()) return false;
    reused = std::move(from.idle.back().conn);
    idle_since = from.idle.back().since;
    from.idle.pop_back();
    from.idle_count.store(from.idle.size(), std::memory_order_relaxed);
    idle_total.fetch_sub(1);
    if (&from != &home) {
      lock.unlock();
      lock = std::unique_lock(home.mu);
    }
    home.lent.push_back(reused.get());
    // A cut that went over this shard before the connection was listed would have missed it.
    if (cut.load()) reused->Cut();
    return true;
  }
  // The calling thread's idle connections first, then another thread's. Only a `thorough` look takes every
  // shard's lock: a caller about to wait must see what was given back before it counted itself as waiting.
  bool TakeAnyIdle(Shard& home, std::unique_ptr<Connection>& reused, std::chrono::steady_clock::time_point& idle_since,
                   bool thorough) {
    auto worth_a_look = [thorough](const Shard& shard) {
      return thorough || shard.idle_count.load(std::memory_order_relaxed) > 0;
    };
    if (worth_a_look(home) && TakeIdle(home, home, reused, idle_since)) return true;
    if (!thorough && idle_total.load() == 0) return false;
    const std::size_t first = ThreadSlot();
    for (std::size_t i = 1; i < shards.size(); ++i) {
      Shard& other = *shards[(first + i) % shards.size()];
      if (worth_a_look(other) && TakeIdle(other, home, reused, idle_since)) return true;
    }
    return false;
  }
  // A slot for a new connection, when fewer than max_open are open.
  bool TakeSlot() {
    if (limits.max_open == 0) {
      open.fetch_add(1);
      return true;
    }
    std::size_t now = open.load();
    while (now < limits.max_open)
      if (open.compare_exchange_weak(now, now + 1)) return true;
    return false;
  }

  // Takes a slot for a new connection or an idle one, waiting for one to come back when max_open are in use.
  DbError Reserve(std::unique_ptr<Connection>& reused, std::chrono::nanoseconds& waited,
                  std::chrono::steady_clock::time_point& idle_since, Shard*& lent_in) {
    Shard& home = Home();
    lent_in = &home;
    if (closed.load()) return DbError::Make("sql: database is closed");
    if (TakeAnyIdle(home, reused, idle_since, false) || TakeSlot()) return {};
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
    // Counted before looking again, so that a connection given back after the look wakes this caller.
    waiting.fetch_add(1);
    struct Leave {
      std::atomic<std::size_t>& waiting;
      ~Leave() { waiting.fetch_sub(1); }
    } leave{waiting};
    for (bool timed_out = false;; timed_out = true) {
      if (closed.load()) return DbError::Make("sql: database is closed");
      if (TakeAnyIdle(home, reused, idle_since, true) || TakeSlot()) return {};
      if (timed_out) {
        return DbError::Make("sql: no free database connection within " + std::to_string(limits.wait_for_free.count()) +
                             " ms (" + std::to_string(limits.max_open) + " open)");
      }
      clock.did_wait = true;
      for (;;) {
        auto wakeup = io::Wakeup::ForCaller();
        freed_waiters.push_back(wakeup);
        if (!wakeup->WaitUntil(lock, deadline)) {
          std::erase(freed_waiters, wakeup);
          break;
        }
        if (closed.load()) return DbError::Make("sql: database is closed");
        if (TakeAnyIdle(home, reused, idle_since, true) || TakeSlot()) return {};
      }
    }
  }

  // Opens `conn` as a connection lent on `home` that Cut reaches while it is still being opened.
  DbError OpenLent(Connection& conn, Shard& home) {
    OpeningCut opening_cut;
    {
      std::lock_guard lock(mu);
      if (closed.load()) return DbError::Make("sql: database is closed");
      opening.insert(&opening_cut);
    }
    DbError err = Connection::Open(options, conn, &opening_cut);
    std::lock_guard lock(mu);
    opening.erase(&opening_cut);
    if (!err) {
      std::lock_guard listed(home.mu);
      home.lent.push_back(&conn);
      if (opening_cut.WasCut() || cut.load()) conn.Cut();
    }
    return err;
  }

  // Wakes a caller waiting for a connection, if any.
  void NotifyFreed() {
    if (waiting.load() == 0) return;
    std::lock_guard lock(mu);
    WakeOne();
  }

  // Gives up the slot of a connection that is closed, or was never opened; it is no longer lent.
  void Drop(std::unique_ptr<Connection> conn, Shard* lent_in) {
    if (lent_in != nullptr) {
      std::lock_guard lock(lent_in->mu);
      lent_in->Unlend(conn.get());
    }
    conn.reset();  // closing talks to the server: not under a lock
    open.fetch_sub(1);
    NotifyFreed();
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

  // Keeps the connection idle on the calling thread's shard, or closes it.
  void Return(std::unique_ptr<Connection> conn, Shard* lent_in) {
    if (conn->IsBroken()) return Drop(std::move(conn), lent_in);
    Shard& home = Home();
    {
      std::unique_lock lock(lent_in->mu);
      lent_in->Unlend(conn.get());
      if (lent_in != &home) {
        lock.unlock();
        lock = std::unique_lock(home.mu);
      }
      // Checked under the shard's lock: Close marks the pool closed before it empties the shards.
      if (!closed.load() && KeepPlace()) {
        home.idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
        home.idle_count.store(home.idle.size(), std::memory_order_relaxed);
      }
    }
    if (conn) return Drop(std::move(conn), nullptr);
    NotifyFreed();
  }
  // Counts one more idle connection when it is to be kept. Beyond max_idle a connection lingers for a while, and a
  // caller waiting for one takes it over: closing it would only make the next statement open a new one.
  bool KeepPlace() {
    if (limits.idle_linger.count() > 0) {
      idle_total.fetch_add(1);
      return true;
    }
    std::size_t now = idle_total.load();
    while (now < std::max(limits.max_idle, waiting.load()))
      if (idle_total.compare_exchange_weak(now, now + 1)) return true;
    return false;
  }

  // Closes the connections that lingered beyond max_idle since before `cutoff`, the oldest returned first.
  void CloseLingering(std::chrono::steady_clock::time_point cutoff) {
    if (idle_total.load() <= limits.max_idle) return;
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shards.size());
    for (auto& shard : shards) locks.emplace_back(shard->mu);
    const std::size_t idle_now = idle_total.load();
    if (idle_now <= limits.max_idle) return;
    struct Expired {
      std::chrono::steady_clock::time_point since;
      Shard* shard;
      std::size_t at;
    };
    std::vector<Expired> expired;
    for (auto& shard : shards)
      for (std::size_t at = 0; at < shard->idle.size(); ++at)
        if (shard->idle[at].since <= cutoff) expired.push_back({shard->idle[at].since, shard.get(), at});
    std::sort(expired.begin(), expired.end(), [](const Expired& a, const Expired& b) { return a.since < b.since; });
    expired.resize(std::min(expired.size(), idle_now - limits.max_idle));
    std::vector<Idle> closing;
    for (const Expired& entry : expired) closing.push_back(std::move(entry.shard->idle[entry.at]));
    for (auto& shard : shards) {
      std::erase_if(shard->idle, [](const Idle& entry) { return entry.conn == nullptr; });
      shard->idle_count.store(shard->idle.size(), std::memory_order_relaxed);
    }
    idle_total.fetch_sub(closing.size());
    open.fetch_sub(closing.size());
    locks.clear();
    closing.clear();  // closing talks to the server: not under a lock
    std::lock_guard lock(mu);
    WakeAll();
  }
};

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      lent_in_(std::exchange(other.lent_in_, nullptr)),
      reused_(other.reused_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    lent_in_ = std::exchange(other.lent_in_, nullptr);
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
  if (conn_ && pool_) pool_->Return(std::move(conn_), lent_in_);
  conn_.reset();
  pool_.reset();
  lent_in_ = nullptr;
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
  while (!s.closed.load()) {
    s.reap.wait_for(lock, s.limits.idle_linger);
    if (s.closed.load()) return;
    lock.unlock();
    s.CloseLingering(std::chrono::steady_clock::now() - s.limits.idle_linger);
    lock.lock();
  }
}

DbError Pool::Acquire(PooledConnection& out) {
  out.Release();
  PoolObserver* observer = shared_->observer.load(std::memory_order_relaxed);
  for (;;) {
    std::unique_ptr<Connection> conn;
    std::chrono::nanoseconds waited{0};
    std::chrono::steady_clock::time_point idle_since;
    PooledConnection::Shard* lent_in = nullptr;
    DbError reserved = shared_->Reserve(conn, waited, idle_since, lent_in);
    if (observer != nullptr && waited.count() > 0) observer->Waited(waited);
    if (reserved) {
      if (observer != nullptr) observer->Failed("pool");
      return reserved;
    }
    if (conn) {
      if (std::chrono::steady_clock::now() - idle_since >= kFreshIdle && conn->LooksDead()) {
        shared_->diagnostics.Print("closing bad idle connection: closed by the server");
        shared_->Drop(std::move(conn), lent_in);
        continue;
      }
      out.pool_ = shared_;
      out.conn_ = std::move(conn);
      out.lent_in_ = lent_in;
      out.reused_ = true;
      return {};
    }
    conn = std::make_unique<Connection>();
    if (DbError err = shared_->OpenLent(*conn, *lent_in)) {
      shared_->Drop(std::move(conn), lent_in);
      if (observer != nullptr) observer->Failed("connect");
      return err;
    }
    out.pool_ = shared_;
    out.conn_ = std::move(conn);
    out.lent_in_ = lent_in;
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
  PooledConnection::Shared& s = *shared_;
  {
    std::lock_guard lock(s.mu);
    s.closed.store(true);
    s.WakeAll();
  }
  s.reap.notify_all();
  std::vector<PooledConnection::Shared::Idle> idle;
  for (auto& shard : s.shards) {
    std::lock_guard lock(shard->mu);
    for (auto& entry : shard->idle) idle.push_back(std::move(entry));
    shard->idle.clear();
    shard->idle_count.store(0, std::memory_order_relaxed);
  }
  s.idle_total.fetch_sub(idle.size());
  s.open.fetch_sub(idle.size());
  idle.clear();  // closing talks to the server: not under a lock
}

void Pool::Cut() {
  PooledConnection::Shared& s = *shared_;
  s.cut.store(true);
  Close();
  std::lock_guard lock(s.mu);
  for (auto& shard : s.shards) {
    std::lock_guard listed(shard->mu);
    for (Connection* conn : shard->lent) conn->Cut();
  }
  for (OpeningCut* cut : s.opening) cut->Cut();
}

std::size_t Pool::OpenCount() const { return shared_->open.load(); }

std::size_t Pool::IdleCount() const { return shared_->idle_total.load(); }

const Options& Pool::GetOptions() const { return shared_->options; }

const PoolOptions& Pool::GetPoolOptions() const { return shared_->limits; }

void Pool::SetObserver(PoolObserver* observer) { shared_->observer.store(observer); }

DbError OpenAndPing(Pool& pool) {
  auto& shared = *pool.shared_;
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> conn;
    std::chrono::nanoseconds waited{0};
    std::chrono::steady_clock::time_point idle_since;
    PooledConnection::Shard* lent_in = nullptr;
    if (DbError err = shared.Reserve(conn, waited, idle_since, lent_in)) return err;
    if (!conn) {
      conn = std::make_unique<Connection>();
      if (DbError err = shared.OpenLent(*conn, *lent_in)) {
        shared.Drop(std::move(conn), lent_in);
        // Only a server that hung up before its greeting (or during the handshake) is worth another try.
        if (err.number != kServerLostError && err.number != kServerGoneError) return err;
        shared.diagnostics.Print(err.Message());
        if (attempt == kOpenTries) return DbError::Make("driver: bad connection");
        continue;
      }
    }
    if (DbError err = conn->Ping()) {
      shared.Drop(std::move(conn), lent_in);
      return err;
    }
    shared.Return(std::move(conn), lent_in);
    return {};
  }
}

}  // namespace velk::sql
