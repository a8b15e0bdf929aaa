#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace velk::sql {

/// Client error: the server went away between statements (the request could not be sent).
inline constexpr unsigned kServerGoneError = 2006;
/// Client error: the connection was lost while waiting for an answer (or for the server's greeting).
inline constexpr unsigned kServerLostError = 2013;
/// Server error: the connection was killed (KILL, shutdown); it cannot run statements any more.
inline constexpr unsigned kConnectionKilledError = 1927;

/// The outcome of a database call: no error, or an error value with the number that came with it.
/// Texts: server errors read "Error <number>: <message>"; errors of the client library carry the library's own
/// message alone (its number in `number`); errors of this layer (pool exhausted, bad parameters, bad time text,
/// "driver: bad connection", a time-out) carry number 0.
struct DbError {
  unsigned number = 0;  ///< server or client error number; 0 when none applies
  error::Error error;   ///< the error value (empty for success); copies share identity

  /// True when the call failed.
  explicit operator bool() const { return static_cast<bool>(error); }
  /// The error text; empty for success.
  std::string_view Message() const { return error.Message(); }
  /// True when the number is one of the client library's (2000..2999, 5000..5999), not the server's.
  bool IsClientError() const { return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000); }

  /// True when the server did not answer within the connection's time-out.
  bool TimedOut() const { return error.IsTimeout(); }

  /// An error of this layer, with number 0.
  static DbError Make(std::string message) { return DbError{0, error::Error(std::move(message))}; }
  /// The error of a call whose server did not answer within `limit`: "database did not answer within N s".
  static DbError TimedOutAfter(std::chrono::seconds limit) {
    return DbError{0, error::Error::TimedOut("database did not answer within " + std::to_string(limit.count()) + " s")};
  }
};

}  // namespace velk::sql
