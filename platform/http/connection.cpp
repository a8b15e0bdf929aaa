#include "platform/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "platform/http/date_clock.hpp"
#include "platform/io/coroutine_scope.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request_framing.hpp"
#include "platform/http/status_text.hpp"
#include "platform/log/log.hpp"

namespace velk::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// An idle connection should not keep the memory that one large request needed.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1 << 20;

/// The socket as a Beast SyncReadStream; waiting for data suspends the connection's coroutine.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> pieces{};
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 8; ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() > 0) pieces[count++] = iovec{buffer.data(), buffer.size()};
    }
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      ssize_t n = ::readv(fd_, pieces.data(), count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        io::WaitReady(fd_, io::Readiness::kReadable);
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  int fd_;
};

void SendErrorReply(int fd, int status) {
  const std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string reply = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nDate: ";
  AppendCurrentHTTPDate(reply);
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  SendWhole(fd, reply);
}

// Closing with unread input makes the kernel reset the connection, which can destroy the reply before
// the client reads it: say we are done, then read what the client still sends for a short while.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto buffer = std::make_unique<char[]>(4096);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ssize_t got = ::recv(fd, buffer.get(), 4096, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!io::WaitReady(fd, io::Readiness::kReadable, left)) break;
      continue;
    }
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

void FillRequest(Request& request, bhttp::request_header<>& header) {
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.version = header.version();
  request.headers = std::move(static_cast<Headers&>(header));
}

}  // namespace

void ServeConnection(int fd, const std::string& remote_address, const Handler& handler, const ServerOptions& options,
                     ConnectionPhases& phases) {
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  bool linger = false;
  const auto header_limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));

  for (;;) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // checked below, so that an oversized body still reaches the handler
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (int status = HeaderErrorStatus(ec, buffer)) {
        SendErrorReply(fd, status);
        linger = true;
      }
      break;
    }

    phases.RequestBegins();
    struct EndOfRequest {
      ConnectionPhases& phases;
      ~EndOfRequest() { phases.RequestEnds(); }
    } end_of_request{phases};
    auto& header = parser.get();
    int status = FramingErrorStatus(header);
    std::optional<std::string> path = status == 0 ? DecodedPath(header.target()) : std::nullopt;
    if (status == 0 && !path) status = 400;
    if (status != 0) {
      SendErrorReply(fd, status);
      linger = true;
      break;
    }

    Request request;
    request.path = std::move(*path);
    if (auto question = header.target().find('?'); question != std::string_view::npos)
      request.raw_query = std::string(header.target().substr(question + 1));
    request.remote_address = remote_address;

    bool close_token = false;
    bool keep_alive_token = false;
    for (auto [it, end] = header.equal_range(bhttp::field::connection); it != end; ++it) {
      close_token = close_token || HeaderHasToken(it->value(), "close");
      keep_alive_token = keep_alive_token || HeaderHasToken(it->value(), "keep-alive");
    }
    ReplyOptions reply;
    reply.head = header.method_string() == "HEAD";
    reply.version = header.version();
    reply.close = header.version() >= 11 ? close_token : !keep_alive_token;
    reply.keep_alive_header = header.version() < 11 && keep_alive_token;
    reply.closing = phases.Closing();

    if (parser.is_done()) {
      FillRequest(request, header);
    } else if (auto length = parser.content_length(); length && *length > options.max_body_bytes) {
      // Reading it would cost the time and memory the limit is there to save; the connection ends after the reply.
      request.body_too_large = true;
      reply.close = true;
      FillRequest(request, header);
    } else {
      if (header.version() >= 11 && HeaderHasToken(header[bhttp::field::expect], "100-continue") &&
          !SendWhole(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        break;
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
      body_parser.body_limit(options.max_body_bytes);
      bhttp::read(stream, buffer, body_parser, ec);
      if (ec == bhttp::error::body_limit) {
        request.body_too_large = true;
        reply.close = true;
      } else if (ec) {
        if (IsParseError(ec)) {
          SendErrorReply(fd, 400);
          linger = true;
        }
        break;
      } else {
        request.body = std::move(body_parser.get().body());
      }
      FillRequest(request, body_parser.get());
    }

    ReplyWriter writer(fd, reply);
    try {
      handler(writer, request);
    } catch (const std::exception& e) {
      log::Standard().Print("http: exception serving " + remote_address + ": " + e.what());
      linger = true;
      break;
    } catch (...) {
      log::Standard().Print("http: unknown exception serving " + remote_address);
      linger = true;
      break;
    }
    if (!writer.Finish()) break;
    if (writer.CloseAfter() || (reply.closing != nullptr && reply.closing->load(std::memory_order_relaxed))) {
      linger = true;
      break;
    }
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
  }
  if (linger) LingeringClose(fd);
}

}  // namespace velk::http
