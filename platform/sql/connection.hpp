#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/db_error.hpp"
#include "platform/sql/value.hpp"

namespace velk::sql {

/// Where and how to connect.
struct Options {
  std::string host;               ///< address of the server (TCP, never a local socket)
  std::uint16_t port = 3306;      ///< TCP port
  std::string user;               ///< user name
  std::string password;           ///< password (never logged)
  std::string database = "velk";  ///< the database every connection starts in
  /// Longest wait for the server in any one step of a call (connecting, sending, reading an answer); past it the
  /// call fails with DbError::TimedOut and the connection is not used again.
  std::chrono::seconds timeout{10};
};

/// Receives the rows of a streamed result one at a time, with the result's column names; `row` is reused for the
/// next row.
using RowHandler = std::function<void(const std::vector<std::string>& columns, const std::vector<Value>& row)>;

/// Lets another thread shut down the socket of a connection while Connection::Open is still making it, so that a
/// connect waiting on a server that does not answer ends at once. Thread-safe.
class OpeningCut {
 public:
  /// Shuts the socket down now, or as soon as Open has one; Open then fails with a lost connection.
  void Cut();
  /// True once Cut was called.
  bool WasCut() const;
  /// Open's side: the socket that Cut shuts down from now on (at once when already cut).
  void Arm(int fd);
  /// Open's side: the socket is about to be closed; Cut no longer touches it.
  void Disarm();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool cut_ = false;
};

/// One server connection. Not thread-safe: one statement at a time. Move-only.
class Connection {
 public:
  /// Prepared statements kept per connection; the least recently used one is closed beyond this.
  static constexpr std::size_t kStatementCacheSize = 64;

  /// Connects (plain TCP, utf8 in the handshake, mysql_native_password only, 4 MiB packets, TCP keep-alive,
  /// options.timeout on every wait, no auto-reconnect) and sends "SET NAMES utf8mb4". On failure `out` is left
  /// unchanged.
  /// `cut`, when given, may end the attempt from another thread.
  static DbError Open(const Options& options, Connection& out, OpeningCut* cut = nullptr);

  /// A closed connection; usable only as the target of Open or a move.
  Connection();
  /// Takes over the server connection; the source is left closed.
  Connection(Connection&&) noexcept;
  /// Closes this connection, then takes over the other's.
  Connection& operator=(Connection&&) noexcept;
  /// Closes the cached statements, then the server connection.
  ~Connection();

  /// True when connected (not closed or moved from).
  bool IsOpen() const;
  /// Runs a statement without parameters over the text protocol.
  DbError Query(std::string_view text, ResultSet& out);
  /// Query that hands each row to `on_row` as it is read off the connection, so a large result never lies whole in
  /// memory; `out` gets the column names and counters but no rows. A value that cannot be read stops the delivery
  /// (the rest of the result is drained) and is the error returned.
  DbError QueryEach(std::string_view text, const RowHandler& on_row, ResultSet& out);
  /// Runs a statement with "?" placeholders as a server-side prepared statement, prepared once per connection and
  /// kept in a cache keyed by its text.
  DbError Execute(std::string_view text, const std::vector<Value>& params, ResultSet& out);
  /// Execute that hands each row to `on_row` as it is fetched off the connection, as QueryEach does: the result is
  /// never stored whole. A value that cannot be read stops the delivery (the rest is fetched and dropped) and is the
  /// error returned.
  DbError ExecuteEach(std::string_view text, const std::vector<Value>& params, const RowHandler& on_row,
                      ResultSet& out);
  /// Sends the ping command; waits at most `limit` for it when that is shorter than the connection's time-out.
  DbError Ping(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  /// The server's id of this connection (what CONNECTION_ID() returns there).
  std::uint64_t ServerId() const;
  /// Number of prepared statements kept in the cache.
  std::size_t CachedStatements() const;
  /// True after a client-side error (lost connection, protocol error): the connection must not be reused.
  bool IsBroken() const;
  /// Marks the connection as not to be reused.
  void MarkBroken();
  /// True when the server has closed the connection or sent something unasked, seen without blocking; used
  /// before reusing an idle connection.
  bool LooksDead() const;
  /// Shuts the connection's socket down, so that a call waiting on it, on whatever thread, fails at once with a
  /// lost connection; the connection is broken from then on. Callable from any thread while the connection is open.
  void Cut();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sql
