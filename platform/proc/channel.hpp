#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/result.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::proc {

/// One message received on a SOCK_SEQPACKET socket, with the descriptors that came with it.
struct Received {
  std::string bytes;
  int files = 0;        ///< how many descriptors came with it (at most one is kept)
  io::UniqueFd file;    ///< the first of them
  bool closed = false;  ///< the peer closed its end: no message
};

/// Sends `message` in one piece on `socket`, passing `file` along when it is not -1. Never raises SIGPIPE.
error::Result<void> SendMessage(int socket, std::string_view message, int file = -1);

/// Waits until `deadline` for the next message on `socket` (never more than `max_bytes`, larger ones are an
/// error). Descriptors beyond the first are closed at once; a time-out is an error made by Error::TimedOut.
error::Result<Received> ReceiveMessage(int socket, std::size_t max_bytes,
                                       std::chrono::steady_clock::time_point deadline);

/// The same without a time limit, for the worker, which has nothing to do but wait.
error::Result<Received> ReceiveMessage(int socket, std::size_t max_bytes);

}  // namespace velk::proc
