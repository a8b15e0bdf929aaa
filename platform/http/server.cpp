#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"
#include "platform/time/duration.hpp"

namespace velk::http {

namespace {

constexpr int kBacklog = 4096;
constexpr int kKeepAliveSeconds = 180;
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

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

/// A bound and listening socket, or the error text.
int OpenListener(const sockaddr* address, socklen_t length, std::string& error) {
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + ErrorText(errno);
    return -1;
  }
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // The unspecified address serves IPv4 clients too.
    SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? 0 : 1);
  }
  if (::bind(fd, address, length) != 0) {
    error = "bind: " + ErrorText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kBacklog) != 0) {
    error = "listen: " + ErrorText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A connection's request state, kept in atomics so that requests never take the server's lock.
class Server::ConnectionEntry final : public ConnectionLink {
 public:
  enum Phase : int { kIdle, kBusy, kBusyAtSignal, kClosedIdle };

  ConnectionEntry(const std::atomic<bool>& draining, std::atomic<std::size_t>& finished, ServerObserver* observer)
      : draining_(draining), finished_(finished), observer_(observer) {}

  bool BeginRequest() override {
    int expected = kIdle;
    // Lost to the shutdown, which closed the reading side while this request's header was already in.
    if (!phase_.compare_exchange_strong(expected, kBusy)) phase_.store(kBusy);
    return draining_.load();
  }
  void EndRequest(std::uint64_t bytes_sent) override {
    if (phase_.exchange(kIdle) == kBusyAtSignal) finished_.fetch_add(1);
    if (observer_ != nullptr) observer_->BytesSent(bytes_sent);
  }
  const std::atomic<bool>& Draining() const override { return draining_; }

  /// At the signal: true when the connection was idle and is now to be closed.
  bool CloseIfIdle() {
    int expected = kIdle;
    if (phase_.compare_exchange_strong(expected, kClosedIdle)) return true;
    expected = kBusy;
    phase_.compare_exchange_strong(expected, kBusyAtSignal);
    return false;
  }
  bool Busy() const {
    const int phase = phase_.load();
    return phase == kBusy || phase == kBusyAtSignal;
  }

 private:
  const std::atomic<bool>& draining_;
  std::atomic<std::size_t>& finished_;
  ServerObserver* observer_;
  std::atomic<int> phase_{kIdle};
};

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<int, ConnectionEntry*> connections;
  std::size_t threads = 0;
  bool stopped = false;
  bool serving = false;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> finished{0};
};

struct Server::ConnectionStart {
  std::shared_ptr<State> state;
  int fd;
  std::string remote_address;
  ConnectionEntry entry;
};

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() {
  Stop();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->threads == 0 && !state_->serving; });
  lock.unlock();
  if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
}

ShutdownResult Server::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.draining.store(true);
  state.stopped = true;
  // New connections are refused from here on; Serve() closes the descriptor once its accept(2) has woken.
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Only the reading side: a request whose header was already in still gets its reply.
  for (auto& [fd, entry] : state.connections)
    if (entry->CloseIfIdle()) ::shutdown(fd, SHUT_RD);
  state.changed.notify_all();

  state.changed.wait_until(lock, deadline, [&state] { return state.threads == 0; });
  ShutdownResult result;
  for (auto& [fd, entry] : state.connections) {
    if (entry->Busy()) ++result.cut_off;
    ::shutdown(fd, SHUT_RDWR);
  }
  result.finished = state.finished.load();
  // With their sockets shut down the threads end soon; one stuck in the database is not waited for long.
  state.changed.wait_for(lock, std::chrono::seconds(2), [&state] { return state.threads == 0 && !state.serving; });
  return result;
}

std::string Server::Listen(std::string_view address) {
  if (listen_fd_.load() >= 0) return "listen tcp " + std::string(address) + ": already listening";
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return "listen tcp " + std::string(address) + ": missing port in address";
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::string error;
  int fd = -1;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6, IPv4 alone otherwise.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    for (const char* any : {"::", "0.0.0.0"}) {
      addrinfo* found = nullptr;
      if (::getaddrinfo(any, port.c_str(), &hints, &found) != 0) continue;
      fd = OpenListener(found->ai_addr, found->ai_addrlen, error);
      ::freeaddrinfo(found);
      if (fd >= 0 || error.rfind("socket:", 0) != 0) break;
    }
    if (fd < 0 && error.empty()) error = "unknown port " + port;
  } else {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      error = "lookup " + host + ": " + ::gai_strerror(rc);
    } else {
      for (addrinfo* each = found; each != nullptr && fd < 0; each = each->ai_next)
        fd = OpenListener(each->ai_addr, each->ai_addrlen, error);
      ::freeaddrinfo(found);
    }
  }
  if (fd < 0) return "listen tcp " + std::string(address) + ": " + error;

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  listen_fd_.store(fd);
  return "";
}

std::string Server::Serve() {
  const int listener = listen_fd_.load();
  if (listener < 0) return "http: Serve called before Listen";
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return "";
    state_->serving = true;
  }
  auto done = [this](std::string result) {
    std::lock_guard lock(state_->mutex);
    // After a graceful shutdown the port is given up at once, not when the server is destroyed.
    if (state_->draining.load())
      if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
    state_->serving = false;
    state_->changed.notify_all();
    return state_->stopped ? std::string() : result;
  };

  std::chrono::milliseconds pause{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        std::unique_lock lock(state_->mutex);
        if (state_->stopped) break;
        if (error == EINTR) continue;
        if (!IsTemporaryAcceptError(error)) {
          lock.unlock();
          return done("accept: " + ErrorText(error));
        }
        pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
        log::Standard().Print("http: Accept error: accept: " + ErrorText(error) + "; retrying in " +
                              FormatDuration(pause));
        state_->changed.wait_for(lock, pause, [this] { return state_->stopped; });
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
  return done("");
}

void Server::StartConnection(int fd, const sockaddr_storage& peer) {
  auto* start =
      new ConnectionStart{state_, fd, FormatAddress(peer), {state_->draining, state_->finished, state_->options.observer}};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      delete start;
      ::close(fd);
      return;
    }
    state_->connections.emplace(fd, &start->entry);
    ++state_->threads;
  }
  if (state_->options.observer != nullptr) state_->options.observer->ConnectionOpened();

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t stack = std::max<std::size_t>(state_->options.thread_stack_bytes, PTHREAD_STACK_MIN);
  stack = (stack + page - 1) / page * page;
  pthread_attr_setstacksize(&attributes, stack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, &Server::RunConnection, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    log::Standard().Print("http: cannot start a connection thread: " + ErrorText(rc));
    if (state_->options.observer != nullptr) state_->options.observer->ConnectionClosed();
    std::lock_guard lock(state_->mutex);
    state_->connections.erase(fd);
    delete start;
    ::close(fd);
    --state_->threads;
    state_->changed.notify_all();
  }
}

void* Server::RunConnection(void* raw_start) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(raw_start));
  // sendfile(2) has no MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE on this thread either.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  State& state = *start->state;
  try {
    ServeConnection(start->fd, start->remote_address, state.handler, state.options, &start->entry);
  } catch (const std::exception& e) {
    log::Standard().Print("http: connection " + start->remote_address + " failed: " + e.what());
  } catch (...) {
    log::Standard().Print("http: connection " + start->remote_address + " failed");
  }
  if (state.options.observer != nullptr) state.options.observer->ConnectionClosed();
  std::lock_guard lock(state.mutex);
  // Closed under the lock, so that Stop() never shuts down a descriptor number that was reused.
  state.connections.erase(start->fd);
  ::close(start->fd);
  --state.threads;
  state.changed.notify_all();
  return nullptr;
}

void Server::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (auto& [fd, entry] : state_->connections) ::shutdown(fd, SHUT_RDWR);
  // Wakes a blocked accept(2); the descriptor is closed by the destructor once Serve() has left.
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  state_->changed.notify_all();
}

}  // namespace velk::http
