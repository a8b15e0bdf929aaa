#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sql/connection.hpp"
#include "platform/sql/statement_runner.hpp"

namespace velk::sql {

/// The limits of a Pool.
struct PoolOptions {
  std::size_t max_open = 64;  ///< most open connections at once; 0 for no limit
  std::size_t max_idle = 2;   ///< most idle connections kept once load has passed
  /// How long connections beyond max_idle may stay idle; under load they are reused instead of being closed and
  /// opened again for nearly every statement. Zero closes them as soon as they are returned.
  std::chrono::milliseconds idle_linger{1000};
  std::chrono::milliseconds wait_for_free{5000};  ///< how long Acquire waits when max_open are in use
};

class Pool;

/// A connection borrowed from a Pool; goes back to the pool when it leaves scope (closed instead when broken).
/// Move-only. Use it for several statements that must share one connection, such as a transaction; its Query,
/// QueryEach, Execute and ExecuteEach run on that connection.
class PooledConnection : public StatementRunner<PooledConnection> {
 public:
  /// An empty handle.
  PooledConnection() = default;
  /// Takes over the borrowed connection; the source becomes empty.
  PooledConnection(PooledConnection&& other) noexcept;
  /// Gives back the held connection, then takes over the other's.
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  /// Gives the connection back.
  ~PooledConnection();

  /// True when the handle holds a connection.
  explicit operator bool() const { return conn_ != nullptr; }
  /// The connection.
  Connection& operator*() const { return *conn_; }
  /// The connection.
  Connection* operator->() const { return conn_.get(); }

  /// True when the connection came from the idle list rather than being opened for this handle.
  bool Reused() const { return reused_; }
  /// Gives the connection back now (closed when broken); the handle becomes empty.
  void Release();

 private:
  friend class Pool;
  friend class StatementRunner<PooledConnection>;
  friend DbError OpenAndPing(Pool& pool);
  struct Shared;
  struct Shard;
  DbError Run(const StatementCall& call);
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
  Shard* lent_in_ = nullptr;  // where Cut finds the connection while it is out
  bool reused_ = false;
};

/// Hooks that count what a Pool does; called on the callers' threads with no lock held.
class PoolObserver {
 public:
  virtual ~PoolObserver() = default;
  /// A caller found max_open in use and waited this long (for a connection or in vain).
  virtual void Waited(std::chrono::nanoseconds waited) = 0;
  /// A call failed; `kind` is "connect" (opening failed), "pool" (none free, or closed), "server", "client" or
  /// "timeout" (the server did not answer within the connection's time-out).
  virtual void Failed(std::string_view kind) = 0;
};

/// A thread-safe, bounded pool of connections to one server. Each thread (each event loop) keeps the connections it
/// returned and reuses them last-in first-out, taking another thread's idle ones before opening a new one; at most
/// max_idle are kept in all once load has passed (those beyond it linger for idle_linger, the oldest returned closed
/// first), none is retired for its age.
/// No lock is held during network I/O. Its Query, QueryEach, Execute and ExecuteEach run on a borrowed connection;
/// a reused connection that turns out to have died while idle is discarded with one "[mysql] " line on standard
/// error, and the statement is tried once more on a new one (by QueryEach and ExecuteEach only as long as no row
/// was handed over).
class Pool : public StatementRunner<Pool> {
 public:
  /// Makes the pool of connections made with `options`, within `limits`; does not contact the server.
  explicit Pool(Options options, PoolOptions limits = {});
  /// Not copyable.
  Pool(const Pool&) = delete;
  /// Not copyable.
  Pool& operator=(const Pool&) = delete;
  /// Closes the idle connections; handles still out close theirs when they are released.
  ~Pool();

  /// Borrows an idle connection or opens a new one. When max_open are in use, waits up to wait_for_free for one to
  /// come back, then fails.
  DbError Acquire(PooledConnection& out);
  /// Closes the idle connections and makes every later Acquire fail; handles out close theirs on release.
  void Close();
  /// Close, and shuts down the socket of every connection lent out, so that a statement waiting on the server fails
  /// at once and its caller unwinds: the end of a shutdown's grace. Any thread.
  void Cut();

  /// Connections open now (idle, borrowed, or being opened).
  std::size_t OpenCount() const;
  /// Idle connections kept now.
  std::size_t IdleCount() const;
  /// The options the pool's connections are made with.
  const Options& GetOptions() const;
  /// The limits the pool was made with.
  const PoolOptions& GetPoolOptions() const;
  /// Reports waits and failures to `observer` (null: to nobody); it must outlive the pool.
  void SetObserver(PoolObserver* observer);

 private:
  friend class PooledConnection;
  friend class StatementRunner<Pool>;
  friend DbError OpenAndPing(Pool& pool);
  DbError Run(const StatementCall& call);
  void ReapLingering();

  std::shared_ptr<PooledConnection::Shared> shared_;
  std::thread reaper_;  // closes connections that lingered beyond max_idle; joined by the destructor
};

/// Sets up one server connection, pings it and puts it into the pool: proves the server can be reached. When the
/// server drops the connection before its greeting, tries again, three tries in all, each failure leaving one
/// "[mysql] " line on standard error, and then fails with "driver: bad connection". Other failures return at once.
DbError OpenAndPing(Pool& pool);

}  // namespace velk::sql
