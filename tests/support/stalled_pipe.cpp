/*
 * Fills a pipe until a write would block, then drains it on a thread once resumed and hands back
 * only what came after the filler.
 */
#include "tests/support/stalled_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velk::testing {

StalledPipe::StalledPipe() {
  EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  // Filled without blocking, then blocking again, as the pipe of a reader that stopped is.
  const int flags = ::fcntl(fds_[1], F_GETFL);
  ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
  while (::write(fds_[1], ".", 1) == 1) ++filler_;
  ::fcntl(fds_[1], F_SETFL, flags);
}

StalledPipe::~StalledPipe() {
  Finish();
  ::close(fds_[0]);
}

void StalledPipe::Resume() {
  reader_ = std::thread([this] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
  });
}

std::string StalledPipe::Finish() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
  // The close above ends the read loop once no copy of the write end stays open, and text_ is read
  // only after the join.
  if (reader_.joinable()) reader_.join();
  return text_.size() >= filler_ ? text_.substr(filler_) : "";
}

}  // namespace velk::testing
