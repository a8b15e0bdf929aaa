#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"

namespace velk::http {

/// What a connection tells its server about its requests, so that a graceful shutdown can tell busy from idle.
class ConnectionLink {
 public:
  virtual ~ConnectionLink() = default;
  /// A request's header has been read; true when the server is shutting down (the reply then closes).
  virtual bool BeginRequest() = 0;
  /// The reply has been sent (or failed) after `bytes_sent` bytes.
  virtual void EndRequest(std::uint64_t bytes_sent) = 0;
  /// Turns true when the server begins to shut down.
  virtual const std::atomic<bool>& Draining() const = 0;
};

/// Serves the requests that arrive on the connected socket `fd` until the connection ends; leaves `fd` open.
/// `link`, when given, hears of every request and ends the connection after its reply once draining.
void ServeConnection(int fd, const std::string& remote_address, const Handler& handler, const ServerOptions& options,
                     ConnectionLink* link = nullptr);

}  // namespace velk::http
