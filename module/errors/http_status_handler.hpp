#pragma once

#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::errors {

/// Where the error-reporting step logs a raised value that carries no location of its own (anything not
/// raised through HandleError).
inline constexpr std::string_view kUnknownFile = "unknown";

/// The error-reporting step: turns whatever the rest of the chain raises into an error reply with the
/// body {"status":"<message>"} and logs "<file>:<line>: <message>" on the standard log.
class HTTPStatusHandler {
 public:
  /// Kept for the record's shape; neither the reply nor the log depends on it.
  bool Debug = false;

  /// Runs `next` and answers every value it raises: MetaError and StatusError with their status, anything
  /// else with 500.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const;
  /// This step as a middleware of the chain (holds a copy of the record).
  http::Middleware AsMiddleware() const;
};

/// A new error-reporting step with Debug off.
HTTPStatusHandler NewHTTPStatusHandler();

/// Writes the error reply: Content-Type "text/plain; charset=utf-8" (replacing), X-Content-Type-Options
/// "nosniff", the status, then {"status":"<message>"} and a line feed in one write. Other headers stay.
void WriteErrorReply(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace velk::errors
