#include "platform/proc/channel.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velk::proc {

namespace {

// Room for a few descriptors, so that a peer that sends more than one is seen (and its extras closed).
constexpr int kMostFilesSeen = 4;

std::string Errno(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Sets `again` when nothing is there yet.
error::Result<Received> ReceiveNow(int socket, std::size_t max_bytes, bool& again) {
  Received received;
  // One byte more than allowed, so that a longer message shows as truncated.
  received.bytes.resize(max_bytes + 1);
  iovec vector{received.bytes.data(), received.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFilesSeen)];
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      again = true;
      return received;
    }
    if (errno == ECONNRESET) {
      received.closed = true;
      return received;
    }
    return error::Error(Errno("recvmsg", errno));
  }
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(message) + i * sizeof(int), sizeof fd);
      if (received.files == 0) {
        received.file = io::UniqueFd(fd);
      } else {
        ::close(fd);
      }
      ++received.files;
    }
  }
  if (got == 0 && received.files == 0) {
    // SOCK_SEQPACKET has no empty messages on the wire that matter here: a read of nothing is the peer's end.
    received.closed = true;
    return received;
  }
  if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(got) > max_bytes)
    return error::Error("message longer than " + std::to_string(max_bytes) + " bytes");
  if ((header.msg_flags & MSG_CTRUNC) != 0) return error::Error("message came with too many descriptors");
  received.bytes.resize(static_cast<std::size_t>(got));
  return received;
}

}  // namespace

error::Result<void> SendMessage(int socket, std::string_view message, int file) {
  iovec vector{const_cast<char*>(message.data()), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  if (file >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &file, sizeof file);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return error::Error(Errno("sendmsg", errno));
  if (static_cast<std::size_t>(sent) != message.size()) return error::Error("sendmsg sent part of a message");
  return {};
}

error::Result<Received> ReceiveMessage(int socket, std::size_t max_bytes,
                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return error::Error::TimedOut("no message in time");
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) return error::Error(Errno("poll", errno));
    if (polled <= 0) continue;
    bool again = false;
    auto received = ReceiveNow(socket, max_bytes, again);
    if (!again) return received;
  }
}

error::Result<Received> ReceiveMessage(int socket, std::size_t max_bytes) {
  return ReceiveMessage(socket, max_bytes, std::chrono::steady_clock::time_point::max());
}

}  // namespace velk::proc
