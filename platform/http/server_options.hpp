#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk::http {

/// Hooks that count what a Server does. Called on connection threads: they must be cheap and thread-safe.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  /// A connection was accepted.
  virtual void ConnectionOpened() {}
  /// A connection was closed.
  virtual void ConnectionClosed() {}
  /// One reply went out with this many bytes, header and framing included.
  virtual void BytesSent(std::uint64_t bytes) { (void)bytes; }
};

/// Limits and resources of a Server.
struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;       ///< a larger header section gets 431 and the connection closed
  std::size_t max_body_bytes = 1 << 20;         ///< a larger body is not kept (Request::body_too_large), then close
  std::size_t thread_stack_bytes = 256 * 1024;  ///< stack of each connection's coroutine (guarded, mapped lazily)
  std::size_t event_loops = 0;                  ///< threads serving connections; 0 for one per core
  std::chrono::milliseconds header_timeout{20'000};  ///< a request head not whole this long after its first byte: 408
  std::chrono::milliseconds body_timeout{60'000};    ///< a request body that pauses longer than this: 408
  std::chrono::milliseconds idle_timeout{75'000};    ///< a connection that waits this long for a request is closed
  std::chrono::milliseconds write_timeout{60'000};   ///< a reply whose client reads nothing for this long is cut off
  /// Connections served at once; beyond it the oldest idle one is closed, or when none is idle the new one gets
  /// 503. 0 for no limit.
  std::size_t max_connections = 0;
  ServerObserver* observer = nullptr;  ///< told of connections and bytes sent; must outlive the server
};

}  // namespace velk::http
