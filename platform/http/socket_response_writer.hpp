#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/byte_stream.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/socket_stream.hpp"

namespace velk::http {

/// How the reply to one request is framed, fixed by the request before the handler runs.
struct ResponseOptions {
  bool head = false;               ///< the request was HEAD: headers only
  unsigned version = 11;           ///< the request's version; HTTP/1.0 gets no chunked coding
  bool close = false;              ///< the connection closes after this reply ("Connection: close")
  bool keep_alive_header = false;  ///< an HTTP/1.0 client asked to keep the connection ("Connection: keep-alive")
  const std::atomic<bool>* closing = nullptr;  ///< when set true (the server shuts down), the connection closes
  std::optional<std::chrono::milliseconds> write_timeout;  ///< a client that reads nothing this long is cut off
};

/// The server's reply writer on a connection's stream: buffers the first 2048 body bytes to choose between
/// Content-Length and chunked coding, sniffs a missing Content-Type and adds Date and Connection.
class SocketResponseWriter final : public ResponseWriter {
 public:
  /// Body bytes kept before the header goes out; a reply that ends within them gets a Content-Length.
  static constexpr std::size_t kBufferSize = 2048;

  /// Writes to `stream`, which must outlive the writer.
  SocketResponseWriter(ByteStream& stream, ResponseOptions options);
  /// Writes to the connected socket `fd`, which stays owned by the caller.
  SocketResponseWriter(int fd, ResponseOptions options);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteLast(std::string_view bytes) override;
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  int SentStatus() const override { return status_; }

  /// Completes the reply after the handler returned (200 and Content-Length 0 when nothing was written).
  /// False when sending failed.
  bool Finish();
  /// True when the connection must close after this reply: asked for, unframed, broken or failed.
  bool CloseAfter() const { return close_ || failed_; }
  /// Bytes handed to the stream so far, header and framing included.
  std::uint64_t BytesSent() const { return bytes_sent_; }

 private:
  enum class Mode { kRaw, kChunked, kDiscard };

  // `final`: the reply ends with `more` and gets a Content-Length; `last`: it ends there, framed as it is.
  // `corked`: more bytes follow at once, so the kernel may hold these back to send them together.
  bool SendHead(std::string_view more, bool final, bool last, bool corked = false);
  bool Emit(std::string_view head, std::string_view first, std::string_view second, bool last, bool corked = false);
  bool SendFileBody(int fd, std::uint64_t offset, std::uint64_t length);

  bool Send(std::span<iovec> pieces, bool more = false);
  bool CopyFileBody(int fd, std::uint64_t offset, std::uint64_t length);

  std::optional<SocketStream> own_stream_;
  ByteStream& stream_;
  ResponseOptions options_;
  bool close_;
  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool body_ended_ = false;  // WriteLast was called: nothing more is written
  bool framed_ = false;      // the body's framing is complete on the wire
  bool failed_ = false;
  Mode mode_ = Mode::kRaw;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::string buffer_;
};

}  // namespace velk::http
