/*
 * Plays the peer of a connection from a string: reads hand out the input in order, writes append
 * to a buffer. Both share one step counter, which decides when the connection breaks.
 */
#include "platform/http/memory_stream.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

namespace velk::http {

std::size_t MemoryStream::ReadSome(std::span<const iovec> pieces, boost::system::error_code& ec,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  (void)deadline;
  ec = {};
  if (Broken()) {
    ec = boost::asio::error::connection_reset;
    return 0;
  }
  // The break test above comes first, so a broken stream reports a reset even when its input is
  // used up.
  std::size_t left = input_.size() - read_;
  if (left == 0) {
    ec = time_out_at_end_ ? boost::system::error_code(boost::asio::error::timed_out)
                          : boost::system::error_code(boost::asio::error::eof);
    return 0;
  }
  if (chunk_ != 0) left = std::min(left, chunk_);
  std::size_t done = 0;
  for (const iovec& piece : pieces) {
    // With 5 bytes left and pieces of 3 and 4, this copies 3 and then 2.
    const std::size_t n = std::min(piece.iov_len, left - done);
    if (n > 0) std::memcpy(piece.iov_base, input_.data() + read_ + done, n);
    done += n;
    if (done == left) break;
  }
  read_ += done;
  return done;
}

bool MemoryStream::WriteAll(std::span<iovec> pieces, std::optional<std::chrono::milliseconds> timeout, bool more) {
  (void)timeout, (void)more;
  // Tested before this call can set the flag, so the first failing write is not counted.
  if (write_failed_) ++writes_after_failure_;
  if (Broken()) {
    write_failed_ = true;
    return false;
  }
  for (const iovec& piece : pieces) output_.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return true;
}

}  // namespace velk::http
