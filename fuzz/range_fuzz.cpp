// A Range header against a representation whose size the first eight bytes give: every range it yields must lie
// inside the representation and be non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "platform/http/range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t representation = 0;
  if (size >= sizeof representation) {
    std::memcpy(&representation, data, sizeof representation);
    data += sizeof representation;
    size -= sizeof representation;
  }
  // Small sizes find the edge cases; keep most of them small.
  if (representation >> 63) representation &= 0xFFFF;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto result = velk::http::ParseRange(header, representation);
  if (const auto* ranges = std::get_if<std::vector<velk::http::ByteRange>>(&result)) {
    for (const auto& range : *ranges) {
      if (range.length == 0 || range.start >= representation || range.length > representation - range.start)
        std::abort();
    }
    if (header.empty() && !ranges->empty()) std::abort();
  } else if (std::get<velk::http::RangeError>(result) == velk::http::RangeError::kNoOverlap && header.empty()) {
    std::abort();
  }
  return 0;
}
