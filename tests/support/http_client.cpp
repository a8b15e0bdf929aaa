/*
 * A blocking HTTP client for tests, working on a raw loopback TCP socket. Received bytes that no
 * caller has taken yet stay in buffer_: Fill adds to it, and ReadReply, ReadAll and Drain take
 * from it before or between reads from the socket. That lets several replies be read in turn from
 * one connection. Get builds request text, and Fetch does one full exchange on a connection of its
 * own.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velk::testing {

namespace http = boost::beast::http;

// Creates the socket without connecting, so that Connect can be called later.
RawConnection::RawConnection(std::uint16_t port, Deferred) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

RawConnection::RawConnection(std::uint16_t port) : RawConnection(port, Deferred{}) { Connect(); }

bool RawConnection::Connect() {
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  ::close(fd_);
  // Marks the socket as gone, so a later Connect returns false and the destructor doesn't close
  // the number twice.
  fd_ = -1;
  return false;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to 10 s for one chunk. False covers a timeout, an error and the peer's end of stream
// alike.
bool RawConnection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> RawConnection::ReadReply(bool head_request) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a Content-Length but carries no body; without this the parser
  // would wait for it.
  parser.skip(head_request);
  // Counts the bytes parsed so far. They stay in buffer_ until the reply is complete, so that its
  // raw text can be copied out.
  std::size_t used_total = 0;
  for (;;) {
    boost::system::error_code ec;
    if (buffer_.size() > used_total) {
      std::size_t used = parser.put(boost::asio::buffer(buffer_.data() + used_total, buffer_.size() - used_total), ec);
      used_total += used;
      // Not a failure: the parser only wants more input than it was given.
      if (ec == http::error::need_more) ec = {};
      if (ec) return std::nullopt;
      if (parser.is_done()) break;
      // The parser may stop with bytes left, for example after the header, so those are offered
      // again before waiting on the socket.
      if (used != 0) continue;
    }
    if (!Fill()) {
      if (!parser.got_some()) return std::nullopt;
      // A body with neither length nor chunking ends with the connection, and this completes it. A
      // body cut short of its declared length gives an error instead.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
  }
  Reply reply;
  auto message = parser.release();
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) reply.headers.insert(field.name_string(), field.value());
  reply.body = std::move(message.body());
  reply.raw = buffer_.substr(0, used_total);
  // Bytes beyond this reply belong to the next one. If replies of 100 and 80 bytes arrive
  // together, the first call leaves 80 for the second.
  buffer_.erase(0, used_total);
  return reply;
}

std::string RawConnection::ReadAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(buffer_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  buffer_.clear();
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, because the deadline may have passed since the loop check and a negative
    // timeout would make poll wait without limit.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::uint64_t RawConnection::Drain(std::string& kept, std::size_t keep, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t total = buffer_.size();
  // Only the first `keep` bytes are stored, while all are counted: with keep 10, 4 bytes buffered
  // and 100 more received, kept holds 4 + 6 and the total is 104.
  kept = buffer_.substr(0, keep);
  buffer_.clear();
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits let the loop check the deadline again while the peer is silent.
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (kept.size() < keep) kept.append(chunk, std::min(static_cast<std::size_t>(n), keep - kept.size()));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// Reads and discards whatever arrives before the close, so that data is lost to later reads. A
// socket error counts as closed too.
bool RawConnection::PeerClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return true;
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::optional<Reply> Fetch(std::uint16_t port, std::string_view raw_request, bool head_request) {
  RawConnection connection(port);
  if (!connection.Connected() || !connection.Send(raw_request)) return std::nullopt;
  return connection.ReadReply(head_request);
}

// Each line in `extra_headers` must bring its own CRLF, as the CRLF added last is the blank line
// that ends the header.
std::string Get(std::string_view target, std::string_view extra_headers) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += extra_headers;
  out += "\r\n";
  return out;
}

}  // namespace velk::testing
