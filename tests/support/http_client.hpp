#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::testing {

/// A reply as read off the wire.
struct Reply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string raw;  ///< the bytes as received (status line, headers, body as framed)

  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : std::string(it->value());
  }
  std::size_t Count(std::string_view name) const { return headers.count(name); }
};

/// A blocking client on one TCP connection to 127.0.0.1, for raw-socket tests.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  /// Makes the socket now and connects later with Connect(), e.g. once the process has no descriptor to spare.
  struct Deferred {};
  RawConnection(std::uint16_t port, Deferred);
  /// Connects a deferred connection; false when it cannot.
  bool Connect();
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// False when the connection could not be made.
  bool Connected() const { return fd_ >= 0; }
  /// Sends bytes as they are.
  bool Send(std::string_view bytes);
  /// Reads one reply; `head_request` says the reply to a HEAD carries no body. Nullopt on EOF or error.
  std::optional<Reply> ReadReply(bool head_request = false);
  /// Reads until the peer closes or `limit` passes; returns what came.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  /// Reads until the peer closes or `limit` passes, keeping only the first `keep` bytes in `kept`;
  /// returns how many bytes came in all.
  std::uint64_t Drain(std::string& kept, std::size_t keep, std::chrono::milliseconds limit);
  /// True when the peer closed the connection (reads EOF within `limit`).
  bool PeerClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

 private:
  bool Fill();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

/// Sends one request on a fresh connection and reads the reply.
std::optional<Reply> Fetch(std::uint16_t port, std::string_view raw_request, bool head_request = false);

/// "GET <target> HTTP/1.1" with Host and the extra header lines (each ending in "\r\n").
std::string Get(std::string_view target, std::string_view extra_headers = "");

}  // namespace velk::testing
