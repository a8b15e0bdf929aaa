#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
};

/// Receives the rows of a streamed result one at a time, with the result's column names; `row` is reused for the
/// next row.
using RowHandler = std::function<void(const std::vector<std::string>& columns, const std::vector<Value>& row)>;

/// One server connection. Not thread-safe: one statement at a time. Move-only.
class Connection {
 public:
  /// Prepared statements kept per connection; the least recently used one is closed beyond this.
  static constexpr std::size_t kStatementCacheSize = 64;

  /// Connects (plain TCP, utf8 in the handshake, mysql_native_password only, 4 MiB packets, TCP keep-alive, no
  /// time-outs, no auto-reconnect) and sends "SET NAMES utf8mb4". On failure `out` is left unchanged.
  static DbError Open(const Options& options, Connection& out);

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
  /// Sends the ping command.
  DbError Ping();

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sql
