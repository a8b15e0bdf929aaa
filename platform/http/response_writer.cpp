/*
 * Copies a stretch of an open file into the reply body for writers that do not override WriteFile.
 */
#include "platform/http/response_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velk::http {

// A length of 150000 is read as 65536, 65536 and 18928 bytes if no read falls short; zero returns
// true without calling Write.
bool ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were read; what was already written stays
    // written.
    if (n <= 0) return false;
    if (!Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace velk::http
