/*
 * Reads a file's first bytes and its size without moving the descriptor's offset.
 */
#include "media/decode/fd_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk::media::decode {

std::string ReadPrefix(int fd, std::size_t max_bytes) {
  std::string data(max_bytes, '\0');
  std::size_t filled = 0;
  while (filled < max_bytes) {
    // pread may return less than asked, so each turn resumes at `filled`; an interrupted call is
    // repeated, and other errors keep what was read.
    const ssize_t got = ::pread(fd, data.data() + filled, max_bytes - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  return data;
}

std::int64_t FileLength(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace velk::media::decode
