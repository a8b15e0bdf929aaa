/*
 * Turns a handler's calls into one HTTP/1.x reply on a byte stream. Body bytes collect in
 * `buffer_` until they exceed its limit or the reply finishes; then `SendHead` fixes the status
 * line, headers and framing mode, and passes the head with those bytes to `Emit`, which frames
 * them. Later writes go through `Emit` too, and file contents through `SendFileBody`. Headers are
 * read once, in `SendHead`, so changes after that have no effect. A failed send sets `failed_`,
 * after which writes are refused. `Finish` must run after the handler, as it sends what is still
 * buffered and ends the body.
 */
#include "platform/http/socket_response_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "platform/ascii/ascii.hpp"
#include "platform/http/date_clock.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/status_text.hpp"
#include "platform/log/log.hpp"

namespace velk::http {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// A chunk of size zero ends a chunked body, and the empty line after it closes the trailer
// section.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::size_t kFileCopyBytes = 64 * 1024;

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool IEquals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives nothing for text that is not a plain decimal number, and also for one past 64 bits, such
// as 18446744073709551616, where from_chars reports out of range.
std::optional<std::uint64_t> ParseLength(std::string_view text) {
  text = Trim(text);
  if (!ascii::IsDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CR or LF in a handler's header would let it forge further headers or a second reply.
void AppendSanitized(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  AppendSanitized(out, name);
  out += ": ";
  AppendSanitized(out, value);
  out += kCRLF;
}

// The iovec points into `bytes`, which must stay alive until the send returns. The const_cast is
// there because iovec has no const form; sending reads the bytes.
iovec Piece(std::string_view bytes) { return iovec{const_cast<char*>(bytes.data()), bytes.size()}; }

// The size line of a chunk, in hexadecimal without a prefix: 2049 bytes give "801" and CRLF. 64
// bits need at most 16 digits, so the array cannot run out.
std::string ChunkSize(std::uint64_t size) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  std::string out(digits.data(), end);
  out += kCRLF;
  return out;
}

// Fills the whole of `into` or fails; reaching the end of the file early counts as failure. pread
// leaves the descriptor's own position untouched.
bool PreadAll(int fd, std::string& into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SocketResponseWriter::SocketResponseWriter(ByteStream& stream, ResponseOptions options)
    : stream_(stream), options_(options), close_(options.close) {}

// `own_stream_` is declared before `stream_` in the class, so it is already built when the
// reference binds to it. Swapping the two members would break this.
SocketResponseWriter::SocketResponseWriter(int fd, ResponseOptions options)
    : own_stream_(std::in_place, fd), stream_(*own_stream_), options_(options), close_(options.close) {}

bool SocketResponseWriter::Send(std::span<iovec> pieces, bool more) {
  // Summed before the write, because WriteAll may advance the pieces in place as parts of them are
  // taken.
  std::uint64_t size = 0;
  for (const iovec& piece : pieces) size += piece.iov_len;
  if (!stream_.WriteAll(pieces, options_.write_timeout, more)) return failed_ = true, false;
  bytes_sent_ += size;
  return true;
}

// For streams that cannot hand a file to the kernel: the bytes go through memory in bounded pieces.
bool SocketResponseWriter::CopyFileBody(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string piece;
  while (length > 0) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileCopyBytes)));
    if (!PreadAll(fd, piece, offset)) return failed_ = true, false;
    iovec bytes = Piece(piece);
    if (!Send(std::span<iovec>(&bytes, 1))) return false;
    offset += piece.size();
    length -= piece.size();
  }
  return true;
}

// Records the status without sending anything. The first status stays: a later call, even after a
// Write that implied 200, is logged and ignored.
void SocketResponseWriter::WriteHeader(int status) {
  if (status_ != 0) {
    log::Standard().Print("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status) + ": must be 100..999");
  status_ = status;
}

bool SocketResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (failed_ || body_ended_) return false;
  // Before the head is out, the bytes of a HEAD reply are still buffered, since they may be needed
  // to sniff the Content-Type.
  if (!BodyAllowed(status_) || (header_sent_ && mode_ == Mode::kDiscard)) return true;
  // Exactly 2048 bytes still fit; byte 2049 forces a send. This holds after the head too, so small
  // writes are gathered into larger chunks.
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return true;
  }
  const bool ok = header_sent_ ? Emit({}, buffer_, bytes, false) : SendHead(bytes, false, false);
  buffer_.clear();
  return ok;
}

bool SocketResponseWriter::WriteLast(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (failed_ || body_ended_) return false;
  bool ok = true;
  if (!BodyAllowed(status_) || (header_sent_ && mode_ == Mode::kDiscard) ||
      buffer_.size() + bytes.size() <= kBufferSize) {
    ok = Write(bytes);  // what stays in the buffer goes out with Finish, as after Write
  } else {
    // The same bytes as Write and then Finish, the chunked coding's last chunk in the same send: one wake-up of the
    // client instead of two.
    ok = header_sent_ ? Emit({}, buffer_, bytes, true) : SendHead(bytes, false, true);
    buffer_.clear();
    // Tells Finish that the last chunk is already out, so that it does not send a second one.
    framed_ = true;
  }
  // Set after the call to Write above, which would refuse the bytes otherwise.
  body_ended_ = true;
  return ok;
}

bool SocketResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) status_ = 200;
  if (failed_ || body_ended_) return false;
  if (length == 0 || !BodyAllowed(status_)) return true;
  const auto type = headers_.find("Content-Type");
  const auto declared = headers_.find("Content-Length");
  if (!header_sent_ && buffer_.empty() && length > kBufferSize + 1 && type != headers_.end() &&
      declared != headers_.end() && ParseLength(declared->value())) {
    // Type and length given: no byte of the file is needed to frame the reply, so the head goes out on its own, held
    // back by the kernel for the file's first bytes, and the whole file goes by sendfile. A shorter file still goes
    // with the head in one send.
    if (!SendHead({}, false, false, true)) return false;
  } else if (!header_sent_) {
    // The first bytes go through the buffer: they decide the framing and feed the sniffer.
    std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize + 1 - buffer_.size())),
                      '\0');
    // `first` is sized to overflow the buffer by one byte: with 100 bytes buffered it holds up to
    // 1949, making 2049, so Write sends the head. If the file range is shorter, it stays in the
    // buffer whole and `length` drops to 0. Past this branch the head is therefore out and `mode_`
    // is chosen.
    if (!PreadAll(fd, first, offset) || !Write(first)) return false;
    offset += first.size();
    length -= first.size();
    if (length == 0) return true;
  }
  if (mode_ == Mode::kDiscard) return true;
  // Bytes written earlier must reach the client before the file's.
  if (!buffer_.empty()) {
    bool ok = Emit({}, buffer_, {}, false);
    buffer_.clear();
    if (!ok) return false;
  }
  return SendFileBody(fd, offset, length);
}

bool SocketResponseWriter::SendFileBody(int fd, std::uint64_t offset, std::uint64_t length) {
  bool overflow = false;
  if (mode_ == Mode::kRaw && declared_length_) {
    // The min keeps the unsigned subtraction from wrapping. With 5000 declared and 4000 sent, a
    // range of 3000 is cut to 1000, and the call returns false.
    const std::uint64_t room = *declared_length_ - std::min(*declared_length_, body_sent_);
    if (length > room) {
      length = room;
      overflow = true;
    }
  }
  // The whole range becomes one chunk. WriteFile has returned for an empty range by now; a size of
  // zero here would end the body.
  if (mode_ == Mode::kChunked) {
    std::string size_line = ChunkSize(length);
    iovec piece = Piece(size_line);
    if (!Send(std::span<iovec>(&piece, 1), true)) return false;
  }
  // A file shorter than promised leaves the framing broken: the connection cannot be reused.
  const std::optional<bool> sent = stream_.SendFile(fd, offset, length, options_.write_timeout, bytes_sent_);
  // An empty `sent` means that the stream cannot send files itself, so the bytes are copied.
  // SendFile adds to `bytes_sent_` through its reference, the copy through Send.
  if (sent ? !*sent : !CopyFileBody(fd, offset, length)) return failed_ = true, false;
  body_sent_ += length;
  if (mode_ == Mode::kChunked) {
    iovec piece = Piece(kCRLF);
    if (!Send(std::span<iovec>(&piece, 1))) return false;
  }
  if (overflow) close_ = true;
  return !overflow;
}

bool SocketResponseWriter::Finish() {
  if (status_ == 0) status_ = 200;
  if (failed_) return false;
  if (!header_sent_) {
    // Nothing has gone out yet, so the buffer is the entire body and its size can be given as the
    // Content-Length.
    SendHead({}, true, true);
  } else if (!framed_) {
    Emit({}, buffer_, {}, true);
  }
  buffer_.clear();
  // With fewer bytes than declared the client would take the next reply for the rest of this body,
  // so the connection must close.
  if (declared_length_ && mode_ == Mode::kRaw && body_sent_ != *declared_length_) close_ = true;
  return !failed_;
}

bool SocketResponseWriter::SendHead(std::string_view more, bool final, bool last, bool corked) {
  const bool body_allowed = BodyAllowed(status_);
  if (status_ < 200) close_ = true;  // a 1xx as the final reply leaves the client waiting for another one

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head += StatusText(status_);
  head += kCRLF;

  bool has_type = false;
  bool has_date = false;
  bool has_connection = false;
  for (const auto& field : headers_) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    if (IEquals(name, "Transfer-Encoding")) continue;  // the framing is ours to choose
    if (IEquals(name, "Content-Length")) {
      auto length = ParseLength(value);
      // An unreadable or repeated length is dropped, as is one on a bodyless status. 304 is the
      // exception: it may state the length the full reply would have had.
      if (!length || declared_length_ || (!body_allowed && status_ != 304)) continue;
      declared_length_ = length;
    } else if (IEquals(name, "Content-Type")) {
      has_type = true;
    } else if (IEquals(name, "Date")) {
      has_date = true;
    } else if (IEquals(name, "Connection")) {
      has_connection = true;
      if (HeaderHasToken(value, "close")) close_ = true;
    }
    AppendField(head, name, value);
  }

  const std::size_t total = buffer_.size() + more.size();
  if (body_allowed && !has_type && total > 0) {
    // Joined only when the first bytes lie in both pieces.
    std::string_view sniff = std::string_view(buffer_).substr(0, kSniffLength);
    std::string joined;
    if (sniff.empty()) {
      sniff = more.substr(0, kSniffLength);
    } else if (sniff.size() < kSniffLength && !more.empty()) {
      // With 100 bytes buffered, 412 are taken from `more` to reach the 512 that sniffing looks
      // at.
      joined.assign(sniff);
      joined.append(more.substr(0, kSniffLength - joined.size()));
      sniff = joined;
    }
    AppendField(head, "Content-Type", DetectContentType(sniff));
  }

  // The order matters: a HEAD or bodyless reply gets no framing field beyond what the handler set,
  // and a declared length wins over a computed one or chunked coding.
  if (!body_allowed || options_.head) {
    mode_ = Mode::kDiscard;
  } else if (declared_length_) {
    mode_ = Mode::kRaw;
  } else if (final) {
    mode_ = Mode::kRaw;
    AppendField(head, "Content-Length", std::to_string(total));
  } else if (options_.version >= 11) {
    mode_ = Mode::kChunked;
    AppendField(head, "Transfer-Encoding", "chunked");
  } else {
    mode_ = Mode::kRaw;  // HTTP/1.0 has no chunked coding: the end of the connection ends the body
    close_ = true;
  }

  if (!has_date) {
    head += "Date: ";
    AppendCurrentHTTPDate(head);
    head += kCRLF;
  }
  // Read after the framing is chosen and just before the Connection field, so a shutdown begun
  // while the handler ran is still announced.
  if (options_.closing != nullptr && options_.closing->load(std::memory_order_relaxed)) close_ = true;
  if (!has_connection) {
    if (close_)
      head += "Connection: close\r\n";
    else if (options_.keep_alive_header)
      head += "Connection: keep-alive\r\n";
  }
  head += kCRLF;
  header_sent_ = true;
  return Emit(head, buffer_, more, last, corked);
}

bool SocketResponseWriter::Emit(std::string_view head, std::string_view first, std::string_view second, bool last,
                                bool corked) {
  if (failed_) return false;
  bool overflow = false;
  if (mode_ == Mode::kDiscard) {
    first = second = {};
  } else if (mode_ == Mode::kRaw && declared_length_) {
    // With 10 declared and 4 sent, 6 bytes remain: a `first` of 5 fits whole and a `second` of 3
    // is cut to 1.
    std::uint64_t room = *declared_length_ - std::min(*declared_length_, body_sent_);
    if (first.size() > room) first = first.substr(0, static_cast<std::size_t>(room)), overflow = true;
    room -= first.size();
    if (second.size() > room) second = second.substr(0, static_cast<std::size_t>(room)), overflow = true;
  }
  const std::size_t size = first.size() + second.size();
  // Declared outside the branch because a piece points into it until Send returns.
  std::string size_line;
  // Six is the most that can be needed: head, size line, two body parts, the chunk's CRLF and the
  // last chunk.
  std::array<iovec, 6> pieces{};
  int count = 0;
  pieces[count++] = Piece(head);
  // An empty chunk is skipped, since its size of zero would end the body early.
  if (mode_ == Mode::kChunked && size > 0) {
    size_line = ChunkSize(size);
    pieces[count++] = Piece(size_line);
  }
  pieces[count++] = Piece(first);
  pieces[count++] = Piece(second);
  if (mode_ == Mode::kChunked && size > 0) pieces[count++] = Piece(kCRLF);
  if (mode_ == Mode::kChunked && last) pieces[count++] = Piece(kLastChunk);
  if (!Send(std::span<iovec>(pieces.data(), static_cast<std::size_t>(count)), corked)) return false;
  body_sent_ += size;
  if (overflow) close_ = true;  // more than the handler's Content-Length: the excess is not sent
  return !overflow;
}

}  // namespace velk::http
