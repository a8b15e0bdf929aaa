#include "platform/http/socket_stream.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <memory>

#include "platform/io/coroutine_scope.hpp"

namespace velk::http {

namespace {

constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kLingerReadBytes = 4096;

}  // namespace

std::size_t SocketStream::ReadSome(std::span<const iovec> pieces, boost::system::error_code& ec,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A readv now would only find the socket empty.
  std::size_t n = 0;
  if (drained_ && !pieces.empty()) {
    n = io::ReadEmptied(fd_, pieces, ec, deadline);
  } else {
    n = io::ReadSome(fd_, pieces, ec, deadline);
  }
  std::size_t room = 0;
  for (const iovec& piece : pieces) room += piece.iov_len;
  drained_ = !ec && n < room;
  return n;
}

// A peer that stopped reading would otherwise keep the unsent bytes, and the kernel's memory for them, for as long
// as it keeps its window shut after the close: a reset drops them at once.
bool SocketStream::WaitWritable(std::optional<std::chrono::milliseconds> timeout) {
  if (io::WaitReady(fd_, io::Readiness::kWritable, timeout)) return true;
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  return false;
}

bool SocketStream::WriteAll(std::span<iovec> pieces, std::optional<std::chrono::milliseconds> timeout, bool more) {
  iovec* iov = pieces.data();
  std::size_t count = pieces.size();
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(timeout)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

std::optional<bool> SocketStream::SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                                           std::optional<std::chrono::milliseconds> timeout, std::uint64_t& sent) {
  auto position = static_cast<off_t>(offset);
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t n = ::sendfile(fd_, fd, &position, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(timeout)) return false;
      continue;
    }
    if (n <= 0) return false;
    left -= static_cast<std::uint64_t>(n);
    sent += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Closing with unread input makes the kernel reset the connection, which can destroy the reply before
// the client reads it: say we are done, then read what the client still sends for a short while.
void SocketStream::CloseLingering() {
  ::shutdown(fd_, SHUT_WR);
  auto buffer = std::make_unique<char[]>(kLingerReadBytes);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const ssize_t got = ::recv(fd_, buffer.get(), kLingerReadBytes, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!io::WaitReady(fd_, io::Readiness::kReadable, left)) break;
      continue;
    }
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace velk::http
