/*
 * Estimates from an image's header what decoding it would cost, and refuses it when the cost is
 * too high. DecodedPixels models how far each loader can shrink while decoding, HeldBytes how much
 * must sit in memory at once, and CheckDecodeBudget requires both to fit. No pixel is read for
 * this.
 */
#include "media/decode/pixel_budget.hpp"

#include <algorithm>

namespace velk::media::decode {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::int64_t DecodedPixels(const ImageHeader& header, int longest_edge) {
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (width <= 0 || height <= 0) return 0;
  const std::int64_t edge = std::max(longest_edge, 1);
  // A 6000×4000 image with edge 256 has factor 23: JPEG stops at shrink 8 and decodes 750×500,
  // WebP decodes 261×174.
  const std::int64_t factor = std::max<std::int64_t>(std::max(width, height) / edge, 1);
  if (StartsWith(header.loader, "jpegload")) {
    // libjpeg scales by 1/2, 1/4 or 1/8 while decoding; libvips takes the largest that keeps the edge asked for.
    std::int64_t shrink = 1;
    while (shrink < 8 && shrink * 2 <= factor) shrink *= 2;
    return CeilDiv(width, shrink) * CeilDiv(height, shrink);
  }
  if (StartsWith(header.loader, "webpload")) {
    return CeilDiv(width, factor) * CeilDiv(height, factor);
  }
  return width * height;
}

std::int64_t HeldBytes(const ImageHeader& header, int longest_edge) {
  if (header.width <= 0 || header.height <= 0) return 0;
  const std::int64_t bands = std::max<std::int64_t>(header.bands, 1);
  const std::int64_t sample_bytes = std::max<std::int64_t>(header.sample_bytes, 1);
  const bool jpeg = StartsWith(header.loader, "jpegload");
  // Each coefficient takes two bytes, and shrinking does not help: 12000×8000 in three bands needs
  // 576,000,000 bytes and is refused, although only 1500×1000 pixels are decoded for edge 256.
  if (jpeg && header.interlaced) return header.width * header.height * bands * 2;
  // These libraries hand over whole frames: libnsgif its canvas in RGBA, libheif and libjxl the decoded image.
  if (StartsWith(header.loader, "gifload")) return DecodedPixels(header, longest_edge) * 4;
  const bool whole =
      StartsWith(header.loader, "heifload") || StartsWith(header.loader, "jxlload") || (header.interlaced && !jpeg);
  if (whole) return DecodedPixels(header, longest_edge) * bands * sample_bytes;
  // One row at full width, for example 18,000 bytes for 6000 pixels of three one-byte bands.
  return header.width * bands * sample_bytes;
}

std::optional<std::string> CheckDecodeBudget(const ImageHeader& header, int longest_edge) {
  if (DecodedPixels(header, longest_edge) <= kPixelBudget &&
      HeldBytes(header, longest_edge) <= kInterlacedBytesBudget) {
    return std::nullopt;
  }
  return "image too large (" + std::to_string(header.width) + "\u00d7" + std::to_string(header.height) + ")";
}

}  // namespace velk::media::decode
