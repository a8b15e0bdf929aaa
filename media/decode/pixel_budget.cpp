#include "media/decode/pixel_budget.hpp"

#include <algorithm>

namespace velk::media::decode {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::int64_t DecodedPixels(std::string_view loader, std::int64_t width, std::int64_t height, int longest_edge) {
  if (width <= 0 || height <= 0) return 0;
  const std::int64_t longest = std::max(width, height);
  const std::int64_t edge = std::max(longest_edge, 1);
  const std::int64_t factor = std::max<std::int64_t>(longest / edge, 1);
  if (StartsWith(loader, "jpegload")) {
    // libjpeg scales by 1/2, 1/4 or 1/8 while decoding; libvips takes the largest that keeps the edge asked for.
    std::int64_t shrink = 1;
    while (shrink < 8 && shrink * 2 <= factor) shrink *= 2;
    return CeilDiv(width, shrink) * CeilDiv(height, shrink);
  }
  if (StartsWith(loader, "webpload")) {
    return CeilDiv(width, factor) * CeilDiv(height, factor);
  }
  return width * height;
}

std::optional<std::string> CheckPixelBudget(std::string_view loader, std::int64_t width, std::int64_t height,
                                            int longest_edge) {
  if (DecodedPixels(loader, width, height, longest_edge) <= kPixelBudget) return std::nullopt;
  return "image too large (" + std::to_string(width) + "\u00d7" + std::to_string(height) + ")";
}

}  // namespace velk::media::decode
