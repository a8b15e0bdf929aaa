#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/http/byte_stream.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_options.hpp"

namespace velk::http {

/// What the server learns of the requests on one connection, and what it tells the connection.
class ConnectionPhases {
 public:
  virtual ~ConnectionPhases() = default;
  /// A request's header section has arrived; its reply is to follow.
  virtual void RequestBegins() = 0;
  /// The reply to that request is complete (or failed) after `bytes_sent` bytes, header and framing included.
  virtual void RequestEnds(std::uint64_t bytes_sent) = 0;
  /// True while the server shuts down: replies say "Connection: close" and the connection ends after them.
  virtual const std::atomic<bool>* Closing() const = 0;
  /// The connection waits for a request with nothing of it received: the server may close it to make room.
  virtual void AwaitsRequest() = 0;
  /// The wait for a request is over; false when the server closed the connection meanwhile.
  virtual bool StopsAwaiting() = 0;
};

/// Serves the requests that arrive on `stream` until the connection ends. Waits suspend the calling coroutine (or
/// block, outside one).
void ServeConnection(ByteStream& stream, const std::string& remote_address, const Handler& handler,
                     const ServerOptions& options, ConnectionPhases& phases);

/// The same on the connected non-blocking socket `fd`, which it leaves open.
void ServeConnection(int fd, const std::string& remote_address, const Handler& handler, const ServerOptions& options,
                     ConnectionPhases& phases);

/// Answers `stream` with 503 and "Connection: close" whatever it asks, for a server at its connection limit, and
/// ends the connection.
void RefuseConnection(ByteStream& stream, const ServerOptions& options);

/// The same 503 without any wait, for when even refusals are too many to linger over: reads what the client sent
/// so far (so that closing sends no reset over the reply) and sends what the socket takes now. Leaves `fd` open.
void RefuseConnectionAtOnce(int fd);

}  // namespace velk::http
