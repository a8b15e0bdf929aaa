#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/result.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_options.hpp"

namespace velk::http {

/// What a graceful shutdown did.
struct ShutdownResult {
  std::size_t finished = 0;  ///< requests in flight at the signal that completed within the grace period
  std::size_t cut_off = 0;   ///< requests still running when the grace period ended
};

/// An HTTP/1.1 server that serves each connection on a thread of execution of its own: a stackful coroutine on one of
/// a few event loops (one per core), so that a connection that waits holds no OS thread.
class Server {
 public:
  /// A server that answers every request with `handler`.
  explicit Server(Handler handler, ServerOptions options = {});
  /// Stops and waits for every connection to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// ":3000" (every interface), "127.0.0.1:0" (ephemeral). Fails with the reason, as the line to log.
  error::Result<void> Listen(std::string_view address);
  /// The port listened on, 0 before Listen.
  std::uint16_t Port() const { return port_; }
  /// Accepts and serves until accepting fails for good (a failure) or Stop() is called (a success).
  error::Result<void> Serve();
  /// Stops accepting, shuts down open connections; callable from another thread.
  void Stop();
  /// Stops accepting at once (the listening socket closed), answers requests in flight with "Connection: close",
  /// closes idle keep-alive connections, waits up to `grace` for the rest, then shuts them down and runs `cut_off`
  /// (when given), which ends what else they may wait for, such as a database call. Callable from another thread;
  /// Serve() then succeeds.
  ShutdownResult Shutdown(std::chrono::milliseconds grace, const std::function<void()>& cut_off = {});

 private:
  struct State;
  struct Tracked;

  void StartConnection(int fd, const sockaddr_storage& peer);
  /// Closes the connection that has waited longest for a request; false when none waits. Under the state's mutex.
  bool EvictOldestWaiting();

  std::shared_ptr<State> state_;
  std::atomic<int> listen_fd_{-1};
  std::uint16_t port_ = 0;
};

}  // namespace velk::http
