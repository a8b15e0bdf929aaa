#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/request.hpp"

namespace velk::http {

/// Where a handler writes its reply. Mirrors the classic three-call interface: headers, status, body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// The reply's header fields; changes after the status was sent have no effect on the wire.
  virtual Headers& Header() = 0;
  /// Sends the status line; only the first call counts. Throws std::invalid_argument outside 100..999.
  virtual void WriteHeader(int status) = 0;
  /// Appends body bytes, sending status 200 first when none was sent. False when the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  /// Write for the body's last bytes: nothing follows them, so the server may end the body's framing in the same
  /// send. The bytes on the wire are those of Write. The default is Write.
  virtual bool WriteLast(std::string_view bytes) { return Write(bytes); }
  /// Appends `length` bytes of the open file `fd` from `offset`; the server may use sendfile(2).
  /// The default reads in bounded chunks and calls Write.
  virtual bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  /// The status the client gets (the first one written), or 0 when none was written yet.
  virtual int SentStatus() const = 0;
};

}  // namespace velk::http
