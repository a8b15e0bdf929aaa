// What a decoder worker sends back, as the service reads it. The first byte chooses facts or a thumbnail (whose
// longest edge is the next two bytes). Facts that parse must encode back to the same bytes; a thumbnail that parses
// must fit the edge asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/decode_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::media;
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  if ((data[0] & 1) == 0) {
    if (auto facts = ParseFacts(rest); facts && EncodeFacts(facts.value()) != rest) std::abort();
    return 0;
  }
  const int edge = 1 + (data[1] | (data[2] << 8));
  if (auto thumbnail = ParseThumbnail(rest, edge)) {
    if (thumbnail->width < 1 || thumbnail->height < 1 || thumbnail->width > edge || thumbnail->height > edge ||
        thumbnail->image.empty())
      std::abort();
  }
  return 0;
}
