#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace velk::http {

/// Limits and resources of a Server.
struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;       ///< a larger header section gets 431 and the connection closed
  std::size_t max_body_bytes = 1 << 20;         ///< a larger body is not kept (Request::body_too_large), then close
  std::size_t thread_stack_bytes = 256 * 1024;  ///< stack of each connection thread
};

/// An HTTP/1.1 server that serves each connection on a thread of its own.
class Server {
 public:
  /// A server that answers every request with `handler`.
  explicit Server(Handler handler, ServerOptions options = {});
  /// Stops and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// ":3000" (every interface), "127.0.0.1:0" (ephemeral). Returns the error text on failure, "" on success.
  std::string Listen(std::string_view address);
  /// The port listened on, 0 before Listen.
  std::uint16_t Port() const { return port_; }
  /// Accepts and serves until accepting fails for good or Stop() is called; returns the error text ("" after Stop()).
  std::string Serve();
  /// Stops accepting, shuts down open connections; callable from another thread.
  void Stop();

 private:
  struct State;
  struct ConnectionStart;

  static void* RunConnection(void* start);
  void StartConnection(int fd, const sockaddr_storage& peer);

  std::shared_ptr<State> state_;
  std::atomic<int> listen_fd_{-1};
  std::uint16_t port_ = 0;
};

}  // namespace velk::http
