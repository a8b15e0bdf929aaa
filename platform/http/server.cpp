#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/http/connection.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/io/coroutine_scope.hpp"
#include "platform/io/event_loops.hpp"
#include "platform/log/log.hpp"
#include "platform/time/duration.hpp"

namespace velk::http {

namespace {

constexpr int kBacklog = 4096;
constexpr int kKeepAliveSeconds = 180;
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Connections being answered 503 with a lingering close, beyond the limit; past these a connection gets its 503
// without any wait and is closed, so that a flood cannot use up the descriptors that the limit keeps free.
constexpr std::size_t kMostRefusing = 16;

std::string ErrorText(int error) { return std::system_category().message(error); }

// Errors that say nothing about the listening socket itself: the process or the system is short of
// something, or the one pending connection went wrong. The listening socket is still good.
bool IsTemporaryAcceptError(int error) {
  switch (error) {
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string FormatAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const std::string port = std::to_string(ntohs(v6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  return "unknown";
}

void SetOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

/// A bound and listening socket, or why there is none.
error::Result<int> OpenListener(const sockaddr* address, socklen_t length) {
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error::Error("socket: " + ErrorText(errno));
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // The unspecified address serves IPv4 clients too.
    SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? 0 : 1);
  }
  if (::bind(fd, address, length) != 0) {
    error::Error failure("bind: " + ErrorText(errno));
    ::close(fd);
    return failure;
  }
  if (::listen(fd, kBacklog) != 0) {
    error::Error failure("listen: " + ErrorText(errno));
    ::close(fd);
    return failure;
  }
  return fd;
}

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::unique_ptr<io::EventLoops> loops;  // started by the first Serve()
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<Tracked*> connections;
  std::size_t served = 0;                // connections counted against the limit: all but the refused ones
  std::size_t evicted = 0;               // of these, the ones closed to make room that have not ended yet
  std::size_t refusing = 0;              // connections being answered 503
  std::atomic<std::size_t> awaiting{0};  // connections waiting for a request, the ones that may be evicted
  std::atomic<bool> closing{false};      // a graceful shutdown is under way
  std::size_t finished_since_closing = 0;
  bool stopped = false;
  bool serving = false;
};

// One open connection as the server sees it. Its phase tells a graceful shutdown whether a request is in flight;
// its wait tells the connection limit whether it may be closed to make room.
struct Server::Tracked final : ConnectionPhases {
  enum Phase : int { kIdle, kBusy, kBusyAtShutdown };
  enum Wait : int { kNotWaiting, kWaiting, kEvicted };

  Tracked(std::shared_ptr<State> s, int descriptor, std::string address)
      : state(std::move(s)), fd(descriptor), remote_address(std::move(address)) {}

  void RequestBegins() override { phase.store(kBusy, std::memory_order_relaxed); }
  void RequestEnds(std::uint64_t bytes_sent) override {
    if (ServerObserver* observer = state->options.observer) observer->BytesSent(bytes_sent);
    if (phase.exchange(kIdle, std::memory_order_acq_rel) != kBusyAtShutdown) return;
    std::lock_guard lock(state->mutex);
    ++state->finished_since_closing;
    state->changed.notify_all();
  }
  const std::atomic<bool>* Closing() const override { return &state->closing; }
  void AwaitsRequest() override {
    waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // A new connection waits from its accept on (see StartConnection), and may have been evicted already.
    int not_waiting = kNotWaiting;
    if (wait.compare_exchange_strong(not_waiting, kWaiting, std::memory_order_acq_rel))
      state->awaiting.fetch_add(1, std::memory_order_relaxed);
  }
  bool StopsAwaiting() override {
    int waiting = kWaiting;
    if (!wait.compare_exchange_strong(waiting, kNotWaiting, std::memory_order_acq_rel)) return false;
    state->awaiting.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  /// Closes the connection if it still waits for a request; called under the state's mutex.
  bool Evict() {
    int waiting = kWaiting;
    if (!wait.compare_exchange_strong(waiting, kEvicted, std::memory_order_acq_rel)) return false;
    state->awaiting.fetch_sub(1, std::memory_order_relaxed);
    ++state->evicted;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }

  std::shared_ptr<State> state;
  int fd;
  std::string remote_address;
  bool refused = false;  // answered 503 and closed: not counted against the limit
  std::atomic<int> phase{kIdle};
  std::atomic<int> wait{kNotWaiting};
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
};

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() {
  Stop();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->connections.empty() && !state_->serving; });
  std::unique_ptr<io::EventLoops> loops = std::move(state_->loops);
  lock.unlock();
  loops.reset();
  if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
}
error::Result<void> Server::Listen(std::string_view address) {
  if (listen_fd_.load() >= 0) return error::Error("listen tcp " + std::string(address) + ": already listening");
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return error::Error("listen tcp " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  int fd = -1;  // the listening socket, once one address could be listened on
  // Stays the reason when no address could be tried (a named host always yields one or a lookup error).
  error::Error reason("unknown port " + port);
  auto try_listen = [&](const addrinfo& each) {
    error::Result<int> opened = OpenListener(each.ai_addr, each.ai_addrlen);
    if (opened)
      fd = opened.value();
    else
      reason = opened.error();
    return opened.ok();
  };
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6, IPv4 alone otherwise.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    for (const char* any : {"::", "0.0.0.0"}) {
      addrinfo* found = nullptr;
      if (::getaddrinfo(any, port.c_str(), &hints, &found) != 0) continue;
      const bool opened = try_listen(*found);
      ::freeaddrinfo(found);
      if (opened || !reason.Message().starts_with("socket:")) break;
    }
  } else {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      reason = error::Error("lookup " + host + ": " + ::gai_strerror(rc));
    } else {
      for (addrinfo* each = found; each != nullptr; each = each->ai_next)
        if (try_listen(*each)) break;
      ::freeaddrinfo(found);
    }
  }
  if (fd < 0) return error::Error("listen tcp " + std::string(address) + ": " + std::string(reason.Message()));

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  {
    // Started here, on the caller's thread, so that serving needs no new descriptors of its own.
    std::lock_guard lock(state_->mutex);
    if (!state_->loops) {
      const std::size_t count =
          state_->options.event_loops != 0 ? state_->options.event_loops : io::EventLoops::UsableCores();
      state_->loops = std::make_unique<io::EventLoops>(count);
    }
  }
  listen_fd_.store(fd);
  return {};
}

error::Result<void> Server::Serve() {
  const int listener = listen_fd_.load();
  if (listener < 0) return error::Error("http: Serve called before Listen");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->closing) return {};
    state_->serving = true;
  }
  auto done = [this](error::Result<void> result) {
    std::lock_guard lock(state_->mutex);
    // After a graceful shutdown the port is given up at once, not when the server is destroyed.
    if (state_->closing.load())
      if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
    state_->serving = false;
    state_->changed.notify_all();
    return state_->stopped || state_->closing ? error::Result<void>() : result;
  };

  std::chrono::milliseconds pause{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      {
        std::unique_lock lock(state_->mutex);
        if (state_->stopped || state_->closing) break;
        if (error == EINTR) continue;
        if (!IsTemporaryAcceptError(error)) {
          lock.unlock();
          return done(error::Error("accept: " + ErrorText(error)));
        }
        pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
        log::Standard().Print("http: Accept error: accept: " + ErrorText(error) + "; retrying in " +
                              time::FormatDuration(pause));
        state_->changed.wait_for(lock, pause, [this] { return state_->stopped || state_->closing; });
      }
      continue;
    }
    pause = std::chrono::milliseconds{0};
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
    StartConnection(fd, peer);
  }
  return done({});
}

bool Server::EvictOldestWaiting() {
  State& state = *state_;
  if (state.awaiting.load(std::memory_order_relaxed) == 0) return false;
  Tracked* oldest = nullptr;
  auto oldest_since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  for (Tracked* connection : state.connections) {
    if (connection->wait.load(std::memory_order_acquire) != Tracked::kWaiting) continue;
    const auto since = connection->waiting_since.load(std::memory_order_relaxed);
    if (since < oldest_since) oldest = connection, oldest_since = since;
  }
  // It may have received a request just now; then another one is looked for.
  return oldest != nullptr && (oldest->Evict() || EvictOldestWaiting());
}

void Server::StartConnection(int fd, const sockaddr_storage& peer) {
  auto tracked = std::make_shared<Tracked>(state_, fd, FormatAddress(peer));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->closing) {
      ::close(fd);
      return;
    }
    const std::size_t limit = state_->options.max_connections;
    if (limit != 0 && state_->served - state_->evicted >= limit && !EvictOldestWaiting()) {
      if (state_->refusing >= kMostRefusing) {
        RefuseConnectionAtOnce(fd);
        ::close(fd);
        return;
      }
      tracked->refused = true;
    }
    state_->connections.insert(tracked.get());
    if (tracked->refused) {
      ++state_->refusing;
    } else {
      ++state_->served;
      // Waiting for its first request from now on, so that it can make room before its coroutine has run.
      tracked->waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
      tracked->wait.store(Tracked::kWaiting, std::memory_order_relaxed);
      state_->awaiting.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (ServerObserver* observer = state_->options.observer) observer->ConnectionOpened();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t stack =
      (std::max<std::size_t>(state_->options.thread_stack_bytes, 4 * page) + page - 1) / page * page;
  boost::asio::spawn(
      state_->loops->Next(), std::allocator_arg, boost::context::protected_fixedsize_stack(stack),
      [tracked](boost::asio::yield_context yield) {
        State& state = *tracked->state;
        {
          io::CoroutineScope scope(yield, tracked->fd);
          SocketStream stream(tracked->fd);
          try {
            if (tracked->refused)
              RefuseConnection(stream, state.options);
            else
              ServeConnection(stream, tracked->remote_address, state.handler, state.options, *tracked);
          } catch (const boost::context::detail::forced_unwind&) {
            throw;  // the loop is going away with this coroutine suspended: its stack must unwind
          } catch (const std::exception& e) {
            log::Standard().Print("http: connection " + tracked->remote_address + " failed: " + e.what());
          } catch (...) {
            log::Standard().Print("http: connection " + tracked->remote_address + " failed");
          }
        }
        if (ServerObserver* observer = state.options.observer) observer->ConnectionClosed();
        std::lock_guard lock(state.mutex);
        // Closed under the lock, so that Stop() never shuts down a descriptor number that was reused.
        state.connections.erase(tracked.get());
        if (tracked->refused) {
          --state.refusing;
        } else {
          --state.served;
          if (tracked->wait.load(std::memory_order_relaxed) == Tracked::kEvicted) --state.evicted;
        }
        ::close(tracked->fd);
        state.changed.notify_all();
      },
      boost::asio::detached);
}

void Server::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (Tracked* connection : state_->connections) ::shutdown(connection->fd, SHUT_RDWR);
  // Wakes a blocked accept(2); the descriptor is closed by the destructor once Serve() has left.
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  state_->changed.notify_all();
}

ShutdownResult Server::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& cut_off) {
  State& state = *state_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(state.mutex);
  state.closing.store(true);
  // New connections are refused from now on; Serve() leaves its accept(2).
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  const std::size_t finished_before = state.finished_since_closing;
  std::size_t in_flight = 0;
  for (Tracked* connection : state.connections) {
    int busy = Tracked::kBusy;
    if (connection->phase.compare_exchange_strong(busy, Tracked::kBusyAtShutdown)) {
      ++in_flight;
    } else {
      // Idle: its wait for the next request ends. A request that arrived just now is still answered, with close.
      ::shutdown(connection->fd, SHUT_RD);
    }
  }
  state.changed.notify_all();
  state.changed.wait_until(
      lock, deadline, [&] { return state.stopped || state.finished_since_closing - finished_before >= in_flight; });
  ShutdownResult result;
  result.finished = std::min(in_flight, state.finished_since_closing - finished_before);
  result.cut_off = in_flight - result.finished;
  state.stopped = true;
  for (Tracked* connection : state.connections) ::shutdown(connection->fd, SHUT_RDWR);
  state.changed.notify_all();
  if (cut_off) {
    // After the count: a request that the cut ends must not pass for one that finished.
    lock.unlock();
    cut_off();
    lock.lock();
  }
  // With their sockets shut down the coroutines end soon; one stuck in the database is not waited for long.
  state.changed.wait_for(lock, std::chrono::seconds(2), [&state] { return state.connections.empty(); });
  return result;
}

}  // namespace velk::http
