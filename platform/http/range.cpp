/*
 * Parses a Range header into byte ranges that lie inside a file of the given size, and merges such
 * ranges where they overlap or touch. Parsing keeps the order of the header and clips ranges at
 * the end of the file. Merging relies on that clipping for its sums and returns the ranges sorted
 * by start.
 */
#include "platform/http/range.hpp"

#include <algorithm>
#include <optional>

#include "platform/ascii/ascii.hpp"

namespace velk::http {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only (no sign, no blanks inside); nullopt when empty, malformed or beyond 64 bits.
std::optional<std::uint64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps. At 1844674407370955161 a further 5 still
    // fits and gives the 64-bit maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::variant<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  // No header gives an empty list, not an error; so does "bytes=,", because empty parts are
  // skipped.
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());

  // Remembers that a well-formed range missed the file, which alone is no error as long as another
  // one hits.
  bool no_overlap = false;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view part = TrimBlanks(header.substr(0, comma));
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view first = TrimBlanks(part.substr(0, dash));
      const std::string_view last = TrimBlanks(part.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes.
        const auto suffix = ParseDigits(last);
        if (!suffix) return RangeError::kInvalid;
        // For 1000 bytes, "-200" becomes start 800, length 200, and "-5000" is cut to the whole
        // file. The length is 0 for "-0" or an empty file.
        const std::uint64_t length = *suffix < size ? *suffix : size;
        if (length == 0) {
          no_overlap = true;
        } else {
          ranges.push_back({size - length, length});
        }
      } else {
        const auto start = ParseDigits(first);
        if (!start) return RangeError::kInvalid;
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = ParseDigits(last);
          if (!end || *end < *start) return RangeError::kInvalid;
        }
        if (*start >= size) {
          no_overlap = true;
        } else {
          // `*start < size` holds here, so size is at least 1 and `size - 1` cannot wrap. For 1000
          // bytes, "900-5000" ends at byte 999 and has length 100; an open "900-" gives the same.
          const std::uint64_t final_byte = end && *end < size - 1 ? *end : size - 1;
          ranges.push_back({*start, final_byte - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // For 1000 bytes, "0-9,2000-" yields the first range, while "2000-" on its own is a no-overlap
  // error.
  if (ranges.empty() && no_overlap) return RangeError::kNoOverlap;
  return ranges;
}

std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges) {
  if (ranges.size() < 2) return ranges;
  // With the starts in order, a range can only join the last merged one, so a single pass is
  // enough.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  merged.push_back(ranges.front());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = merged.back();
    const ByteRange& next = ranges[i];
    // Ranges lie within the file, so these sums cannot overflow.
    const std::uint64_t last_end = last.start + last.length;
    // `<=` also joins ranges that merely touch: {0, 100} and {100, 50} become {0, 150}. The max
    // keeps the longer end when `next` lies inside: {0, 100} with {10, 5} stays {0, 100}.
    if (next.start <= last_end) {
      last.length = std::max(last_end, next.start + next.length) - last.start;
    } else {
      merged.push_back(next);
    }
  }
  return merged;
}

}  // namespace velk::http
