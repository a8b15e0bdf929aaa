#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::http {

/// One satisfiable byte range of a representation: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

/// Why a Range header cannot be honoured.
enum class RangeError {
  kInvalid,    ///< the header does not parse
  kNoOverlap,  ///< it parses, but no range overlaps the representation
};

/// Parses a "Range" header value ("bytes=0-99,-20") against a representation of `size` bytes. Ranges that start
/// past the end are dropped; ends are clamped to the last byte. An empty header gives no ranges.
std::variant<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size);

/// Merges ranges that overlap or touch, in ascending order of their start, so that no byte is listed twice: a reply
/// then never sends more than the file, however many ranges were asked for.
std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges);

}  // namespace velk::http
