#pragma once

#include "platform/http/byte_stream.hpp"

namespace velk::http {

/// A connected non-blocking socket as a ByteStream. SIGPIPE is never raised; a write the peer does not take within
/// its time-out sets the socket to be reset when it is closed, so that its unsent bytes do not linger in the kernel.
class SocketStream final : public ByteStream {
 public:
  /// Serves the socket `fd`, which stays owned (and open) by the caller.
  explicit SocketStream(int fd) : fd_(fd) {}

  std::size_t ReadSome(std::span<const iovec> pieces, boost::system::error_code& ec,
                       std::optional<std::chrono::steady_clock::time_point> deadline) override;
  bool WriteAll(std::span<iovec> pieces, std::optional<std::chrono::milliseconds> timeout, bool more) override;
  std::optional<bool> SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                               std::optional<std::chrono::milliseconds> timeout, std::uint64_t& sent) override;
  void CloseLingering() override;

 private:
  bool WaitWritable(std::optional<std::chrono::milliseconds> timeout);

  int fd_;
  bool drained_ = false;  // the last read took less than its room, so the socket had nothing more then
};

}  // namespace velk::http
