#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velk::http {

/// The two directions of one client connection, as the connection's serving code uses them: a socket when serving,
/// bytes in memory in tests and fuzzing. Each call may wait; the waits suspend the calling coroutine.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  /// Reads into `pieces` what has arrived, waiting until something has or `deadline` passes; 0 with `ec` set at the
  /// end of input, on an error or on time-out (`timed_out`).
  virtual std::size_t ReadSome(std::span<const iovec> pieces, boost::system::error_code& ec,
                               std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  /// Writes every byte of `pieces` (which it may change), waiting while the peer takes nothing for at most
  /// `timeout`; false when the connection failed, after which nothing more should be written. `more`: further bytes
  /// follow at once.
  virtual bool WriteAll(std::span<iovec> pieces, std::optional<std::chrono::milliseconds> timeout,
                        bool more = false) = 0;

  /// Sends `length` bytes of the open file `fd` from `offset` without copying them through user space, adding what
  /// went out to `sent`; false when the connection failed or the file ended early. Streams without such a path
  /// return nullopt, and the caller copies the bytes through WriteAll.
  virtual std::optional<bool> SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                                       std::optional<std::chrono::milliseconds> timeout, std::uint64_t& sent) {
    (void)fd, (void)offset, (void)length, (void)timeout, (void)sent;
    return std::nullopt;
  }

  /// Ends the connection after a reply the peer must be able to read whole: no more bytes go out, and what the peer
  /// still sends is read and dropped for a short while.
  virtual void CloseLingering() = 0;
};

/// Writes all of `bytes` to `stream`; false when the connection failed.
bool WriteWhole(ByteStream& stream, std::string_view bytes, std::optional<std::chrono::milliseconds> timeout);

}  // namespace velk::http
