#pragma once

// Connector/C's non-blocking calls run to their end on a coroutine's loop; the connection's internals behind
// platform/sql/connection.hpp.

#include <mysql.h>

#include <chrono>
#include <memory>

#include "platform/io/coroutine_scope.hpp"
#include "platform/sql/connection.hpp"

namespace velk::sql::detail {

/// How long a close may wait for the socket: closing never waits for an answer, only for room to send its goodbye.
inline constexpr std::chrono::milliseconds kCloseLimit{1000};

/// What the waits of one connection share: its handle, the longest any one wait may take, and whether one ran out.
struct Waits {
  MYSQL* mysql = nullptr;                        ///< the connection waited on
  std::chrono::milliseconds limit{kCloseLimit};  ///< the longest one wait may take
  bool timed_out = false;                        ///< set once a wait ran past `limit`
  OpeningCut* cut = nullptr;                     ///< told of the socket while a connection is being opened
  io::Watch* watch = nullptr;                    ///< the open connection's registration with its loop
};

/// Waits on the connection's socket for what a non-blocking call asked for (MYSQL_WAIT_* bits); returns what
/// happened. A wait past the limit shuts the socket down and reports it ready, so that the call fails on its next
/// step however far it was; the caller sees `timed_out`.
int AwaitSocket(Waits& waits, int wanted);

/// Runs one call of the library's non-blocking interface to its end: `start` begins it and `cont` goes on with what
/// the connection's socket became ready for, each returning what the call waits for, 0 once it is done. The wait
/// suspends the coroutine on its loop, or polls outside one. The call's result comes back through its first
/// parameter.
template <class Result, class Handle, class... Params, class... Args>
Result Await(Waits& waits, int (*start)(Result*, Handle*, Params...), int (*cont)(Result*, Handle*, int),
             Handle* handle, Args... args) {
  Result result{};
  for (int wanted = start(&result, handle, args...); wanted != 0;)
    wanted = cont(&result, handle, AwaitSocket(waits, wanted));
  return result;
}

/// Await for a call without a result (closing, freeing).
template <class Handle>
void Await(Waits& waits, int (*start)(Handle*), int (*cont)(Handle*, int), Handle* handle) {
  for (int wanted = start(handle); wanted != 0;) wanted = cont(handle, AwaitSocket(waits, wanted));
}

/// Closes a connection handle, waiting as Await does.
struct MysqlCloser {
  /// Closes `mysql`.
  void operator()(MYSQL* mysql) const;
};
/// Closes a prepared statement on the server, waiting as Await does.
struct StmtCloser {
  /// Closes `stmt`.
  void operator()(MYSQL_STMT* stmt) const;
};
/// Frees a result read whole (or metadata only): nothing to read off the connection.
struct ResultFreer {
  /// Frees `res`.
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

/// A connection handle that closes itself.
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
/// A prepared statement that closes itself.
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
/// A stored result (or result metadata) that frees itself.
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

}  // namespace velk::sql::detail
