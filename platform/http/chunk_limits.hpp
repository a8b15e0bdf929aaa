#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::http {

/// A chunk-size line (the size and its extensions) longer than this is answered 400.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

/// What a chunked body may leave unparsed while its parser waits for a chunk-size line: the CRLF that ends
/// the chunk before it, the line and its own CRLF.
inline constexpr std::size_t kChunkLineBacklogBytes = 2 + kMaxChunkLineBytes + 2;

/// True when a chunk-size line, given as Beast parsed it, was longer than kMaxChunkLineBytes.
bool ChunkLineTooLong(std::uint64_t size, std::string_view extensions);

/// Judges the bytes of a chunked body that the parser left unparsed when they filled the space allowed to them:
/// 400 for a chunk-size line too long, 431 for a trailer section over `trailer_limit`; 0 when the trailer
/// section may still grow, with `needed` set to the space that allows it.
int ChunkBacklogStatus(std::string_view unparsed, std::size_t trailer_limit, std::size_t& needed);

}  // namespace velk::http
