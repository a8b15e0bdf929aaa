#include "platform/http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include "platform/error/forced_unwind.hpp"
#include "platform/http/chunk_limits.hpp"
#include "platform/http/date_clock.hpp"
#include "platform/http/field_limits.hpp"
#include "platform/http/request_framing.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/socket_response_writer.hpp"
#include "platform/http/socket_stream.hpp"
#include "platform/http/status_text.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace velk::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// An idle connection should not keep the memory that one large request needed.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;
constexpr std::size_t kHeadReadBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

/// The connection's stream as a Beast SyncReadStream. A read that waits past the limits fails with `timed_out`.
class LimitedReader {
 public:
  explicit LimitedReader(ByteStream& stream) : stream_(stream) {}

  /// Reads from now on end at `deadline`, or when no byte came for `pause`; each is optional.
  void Limit(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> pause = {}) {
    deadline_ = deadline;
    pause_ = pause;
  }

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
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 8; ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() > 0) pieces[count++] = iovec{buffer.data(), buffer.size()};
    }
    std::optional<Clock::time_point> deadline = deadline_;
    if (pause_) deadline = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + *pause_);
    return stream_.ReadSome(std::span<const iovec>(pieces.data(), count), ec, deadline);
  }

 private:
  ByteStream& stream_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> pause_;
};

std::string ErrorReply(int status) {
  const std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string reply = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nDate: ";
  AppendCurrentHTTPDate(reply);
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

void SendErrorReply(ByteStream& stream, int status, std::chrono::milliseconds write_timeout) {
  WriteWhole(stream, ErrorReply(status), write_timeout);
}

std::string_view BufferedText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

/// Reads into `buffer` what the socket has, at most `size` bytes.
void ReadInto(LimitedReader& stream, beast::flat_buffer& buffer, std::size_t size, boost::system::error_code& ec) {
  const std::size_t n = stream.read_some(buffer.prepare(beast::read_size(buffer, size)), ec);
  buffer.commit(n);
}

/// Reads until `buffer` holds a header section that ScanRequestHead accepts whole or refuses; `ec` set when the
/// client went away or the stream's time ran out first.
void ReadRequestHead(LimitedReader& stream, beast::flat_buffer& buffer, std::size_t limit, HeadScan& scan,
                     boost::system::error_code& ec) {
  for (;;) {
    ScanRequestHead(BufferedText(buffer), limit, scan);
    if (scan.status != 0 || scan.end != 0) return;
    ReadInto(stream, buffer, kHeadReadBytes, ec);
    if (ec) return;
  }
}

/// Reads the body into `parser`. A chunked body may leave only one chunk-size line, or a trailer section of at
/// most `trailer_limit` bytes, unparsed in `buffer`, so that its memory stays bounded whatever the client sends.
/// Returns the status to refuse the request with, or 0 with `ec` saying how reading ended.
int ParseBody(LimitedReader& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser,
              std::size_t trailer_limit, boost::system::error_code& ec) {
  if (!parser.chunked()) {
    bhttp::read(stream, buffer, parser, ec);
    return 0;
  }
  const std::size_t unbounded = buffer.max_size();
  std::size_t room = kChunkLineBacklogBytes;
  int status = 0;
  try {
    // What the header's read brought along is parsed first, so that only what the parser leaves counts.
    parser.eager(true);
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser.is_done()) return 0;
    for (;;) {
      if (buffer.size() < room) {
        buffer.max_size(room);
        bhttp::read(stream, buffer, parser, ec);
        if (ec != bhttp::error::buffer_overflow) break;
      }
      std::size_t needed = 0;
      status = ChunkBacklogStatus(BufferedText(buffer), trailer_limit, needed);
      if (status == 0 && needed <= room) status = 400;
      if (status != 0) break;
      room = needed;
    }
  } catch (const std::length_error&) {
    status = 431;  // a trailer field larger than Beast's field store holds
  }
  buffer.max_size(unbounded);
  return status;
}

std::size_t CountFields(const bhttp::fields& fields) {
  return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

void FillRequest(Request& request, bhttp::request_header<>& header) {
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.version = header.version();
  request.headers = std::move(static_cast<Headers&>(header));
}

ResponseOptions ResponseOptionsFor(const bhttp::request_header<>& header, const ServerOptions& options,
                                   const std::atomic<bool>* closing) {
  bool close_token = false;
  bool keep_alive_token = false;
  for (auto [it, end] = header.equal_range(bhttp::field::connection); it != end; ++it) {
    close_token = close_token || HeaderHasToken(it->value(), "close");
    keep_alive_token = keep_alive_token || HeaderHasToken(it->value(), "keep-alive");
  }
  ResponseOptions reply;
  reply.head = header.method_string() == "HEAD";
  reply.version = header.version();
  reply.close = header.version() >= 11 ? close_token : !keep_alive_token;
  reply.keep_alive_header = header.version() < 11 && keep_alive_token;
  reply.closing = closing;
  reply.write_timeout = options.write_timeout;
  return reply;
}

/// How a step of serving a request leaves the connection.
enum class Outcome {
  kGoOn,    ///< the next step, or the next request
  kClose,   ///< the connection ends now
  kLinger,  ///< the connection ends after a lingering close
};

/// Ends the request for the server's count on every way out, the reply sent or not.
struct EndOfRequest {
  ConnectionPhases& phases;
  std::uint64_t bytes_sent = 0;
  ~EndOfRequest() { phases.RequestEnds(bytes_sent); }
};

/// The requests of one connection, served one after the other.
class ConnectionServer {
 public:
  ConnectionServer(ByteStream& stream, const std::string& remote_address, const Handler& handler,
                   const ServerOptions& options, ConnectionPhases& phases)
      : stream_(stream),
        reader_(stream),
        remote_address_(remote_address),
        handler_(handler),
        options_(options),
        phases_(phases),
        header_limit_(static_cast<std::uint32_t>(
            std::min<std::size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()))) {}

  void Serve() {
    Outcome outcome = Outcome::kGoOn;
    while (outcome == Outcome::kGoOn) {
      if (const auto* closing = phases_.Closing(); closing != nullptr && closing->load()) break;
      outcome = ServeOne();
    }
    if (outcome == Outcome::kLinger) stream_.CloseLingering();
  }

 private:
  Outcome Refuse(int status) {
    SendErrorReply(stream_, status, options_.write_timeout);
    return Outcome::kLinger;
  }

  Outcome ServeOne() {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(header_limit_);
    parser.body_limit(boost::none);  // checked below, so that an oversized body still reaches the handler
    HeadScan scan;
    if (Outcome read = ReadHead(parser, scan); read != Outcome::kGoOn) return read;

    phases_.RequestBegins();
    EndOfRequest end_of_request{phases_};
    auto& header = parser.get();
    int status = FramingErrorStatus(header);
    std::optional<std::string> path = status == 0 ? DecodedPath(header.target()) : std::nullopt;
    if (status == 0 && !path) status = 400;
    if (status != 0) return Refuse(status);

    Request request;
    request.path = std::move(*path);
    if (auto question = header.target().find('?'); question != std::string_view::npos)
      request.raw_query = std::string(header.target().substr(question + 1));
    request.remote_address = remote_address_;
    ResponseOptions reply = ResponseOptionsFor(header, options_, phases_.Closing());
    if (Outcome read = ReadBody(parser, scan, request, reply); read != Outcome::kGoOn) return read;

    const Outcome outcome = Dispatch(request, reply, end_of_request);
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    return outcome;
  }

  /// Waits for the first byte of the next request (no reply when none comes), then for the rest of its head.
  Outcome ReadHead(bhttp::request_parser<bhttp::empty_body>& parser, HeadScan& scan) {
    boost::system::error_code ec;
    if (buffer_.size() == 0) {
      phases_.AwaitsRequest();
      reader_.Limit(Clock::now() + options_.idle_timeout);
      ReadInto(reader_, buffer_, kHeadReadBytes, ec);
      if (!phases_.StopsAwaiting() || ec) return Outcome::kClose;
    }
    // Counted from the first byte, so that a head dribbled in a byte at a time cannot hold the connection forever.
    reader_.Limit(Clock::now() + options_.header_timeout);
    ReadRequestHead(reader_, buffer_, header_limit_, scan, ec);
    if (ec == net::error::timed_out) return Refuse(408);
    if (ec) return Outcome::kClose;
    if (scan.status != 0) return Refuse(scan.status);
    if (scan.minor_version != 0) static_cast<char*>(buffer_.data().data())[scan.minor_version] = '1';
    buffer_.consume(scan.begin);
    bhttp::read_header(reader_, buffer_, parser, ec);
    if (!ec) return Outcome::kGoOn;
    if (int status = HeaderErrorStatus(ec)) return Refuse(status);
    return Outcome::kClose;
  }

  /// Fills `request` from the header and the body; a body over the limit is left unread and ends the connection.
  Outcome ReadBody(bhttp::request_parser<bhttp::empty_body>& parser, const HeadScan& scan, Request& request,
                   ResponseOptions& reply) {
    auto& header = parser.get();
    if (parser.is_done()) {
      FillRequest(request, header);
      return Outcome::kGoOn;
    }
    if (auto length = parser.content_length(); length && *length > options_.max_body_bytes) {
      // Reading it would cost the time and memory the limit is there to save; the connection ends after the reply.
      request.body_too_large = true;
      reply.close = true;
      FillRequest(request, header);
      return Outcome::kGoOn;
    }
    if (header.version() >= 11 && HeaderHasToken(header[bhttp::field::expect], "100-continue") &&
        !WriteWhole(stream_, "HTTP/1.1 100 Continue\r\n\r\n", options_.write_timeout))
      return Outcome::kClose;
    FillRequest(request, header);  // now, so that trailer fields never join the request's headers
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
    body_parser.body_limit(options_.max_body_bytes);
    auto check_chunk_line = [](std::uint64_t size, std::string_view extensions, boost::system::error_code& error) {
      if (ChunkLineTooLong(size, extensions)) error = bhttp::error::bad_chunk_extension;
    };
    body_parser.on_chunk_header(check_chunk_line);
    const std::size_t trailer_limit = header_limit_ - std::min<std::size_t>(header_limit_, scan.end - scan.begin);
    boost::system::error_code ec;
    reader_.Limit(std::nullopt, options_.body_timeout);
    const int refused = ParseBody(reader_, buffer_, body_parser, trailer_limit, ec);
    if (refused != 0) return Refuse(refused);
    if (ec == net::error::timed_out) return Refuse(408);
    if (!ec && CountFields(body_parser.get()) > kMaxFieldCount) return Refuse(431);  // the trailers
    if (ec == bhttp::error::body_limit) {
      request.body_too_large = true;
      reply.close = true;
    } else if (ec) {
      return IsParseError(ec) ? Refuse(400) : Outcome::kClose;
    } else {
      request.body = std::move(body_parser.get().body());
    }
    return Outcome::kGoOn;
  }

  Outcome Dispatch(Request& request, const ResponseOptions& reply, EndOfRequest& end_of_request) {
    SocketResponseWriter writer(stream_, reply);
    // Left before the writer is destroyed, whichever way this request ends.
    struct BytesNote {
      EndOfRequest& end;
      const SocketResponseWriter& writer;
      ~BytesNote() { end.bytes_sent = writer.BytesSent(); }
    } bytes_note{end_of_request, writer};
    try {
      handler_(writer, request);
    } catch (const error::ForcedUnwind&) {
      throw;
    } catch (const std::exception& e) {
      log::Standard().Print("http: exception serving " + remote_address_ + ": " + log::Escaped(e.what()));
      return Outcome::kLinger;
    } catch (...) {
      log::Standard().Print("http: unknown exception serving " + remote_address_);
      return Outcome::kLinger;
    }
    if (!writer.Finish()) return Outcome::kClose;
    if (writer.CloseAfter() || (reply.closing != nullptr && reply.closing->load(std::memory_order_relaxed)))
      return Outcome::kLinger;
    return Outcome::kGoOn;
  }

  ByteStream& stream_;
  LimitedReader reader_;
  beast::flat_buffer buffer_;
  const std::string& remote_address_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionPhases& phases_;
  std::uint32_t header_limit_;
};

}  // namespace

void ServeConnection(ByteStream& stream, const std::string& remote_address, const Handler& handler,
                     const ServerOptions& options, ConnectionPhases& phases) {
  ConnectionServer(stream, remote_address, handler, options, phases).Serve();
}

void ServeConnection(int fd, const std::string& remote_address, const Handler& handler, const ServerOptions& options,
                     ConnectionPhases& phases) {
  SocketStream stream(fd);
  ServeConnection(stream, remote_address, handler, options, phases);
}

void RefuseConnection(ByteStream& stream, const ServerOptions& options) {
  SendErrorReply(stream, 503, options.write_timeout);
  stream.CloseLingering();
}

void RefuseConnectionAtOnce(int fd) {
  std::array<char, 4096> unread{};
  for (int reads = 0; reads < 16 && ::recv(fd, unread.data(), unread.size(), MSG_DONTWAIT) > 0; ++reads) {
  }
  const std::string reply = ErrorReply(503);
  (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace velk::http
