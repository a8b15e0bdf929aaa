/*
 * Bounds what a chunked body makes the server buffer: one check measures a chunk line already
 * parsed, the other judges raw bytes the parser could not consume.
 */
#include "platform/http/chunk_limits.hpp"

namespace velk::http {

bool ChunkLineTooLong(std::uint64_t size, std::string_view extensions) {
  // Counts hex digits from the value, so 0x1A0 gives 3 and 0 gives 1; leading zeros are not
  // counted.
  std::size_t digits = 1;
  for (std::uint64_t rest = size >> 4; rest != 0; rest >>= 4) ++digits;
  return digits + extensions.size() > kMaxChunkLineBytes;
}

int ChunkBacklogStatus(std::string_view unparsed, std::size_t trailer_limit, std::size_t& needed) {
  needed = 0;
  std::string_view rest = unparsed;
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);  // the end of the chunk before
  const std::size_t line_end = rest.find('\n');
  // The extra byte leaves room for a CR whose LF has yet to arrive.
  if (line_end == std::string_view::npos) return rest.size() > kMaxChunkLineBytes + 1 ? 400 : 0;
  std::string_view line = rest.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxChunkLineBytes) return 400;
  // Only the last chunk ("0", "000;ext") waits for more than its line: for its trailer section.
  const std::size_t digits_end = line.find_first_not_of('0');
  const bool last = digits_end != 0 && (digits_end == std::string_view::npos || line[digits_end] == ';' ||
                                        line[digits_end] == ' ' || line[digits_end] == '\t');
  if (!last) return 400;
  const std::size_t trailers = rest.size() - line_end - 1;
  if (trailers >= trailer_limit) return 431;
  // Everything through the last chunk's line plus the whole trailer allowance: 5 bytes before the
  // trailers and a limit of 8000 give 8005.
  needed = unparsed.size() - trailers + trailer_limit;
  return 0;
}

}  // namespace velk::http
