#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::media::decode {

/// Most pixels a thumbnail job may decode: a header claiming more is refused before any pixel is read.
inline constexpr std::int64_t kPixelBudget = 100'000'000;

/// Most bytes an image decoded whole (interlaced, or by a library that hands over whole frames) may need at once: a
/// worker's address space is about 1 GiB, the libraries take part of it.
inline constexpr std::int64_t kInterlacedBytesBudget = 384LL << 20;

/// What an image's header claims, as libvips reads it.
struct ImageHeader {
  std::string loader;  ///< libvips' loader nickname ("jpegload_source")
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bands = 1;
  std::int64_t sample_bytes = 1;
  bool interlaced = false;  ///< progressive JPEG, interlaced PNG or GIF: decoded whole, not line by line
};

/// The pixels libvips decodes to make a thumbnail whose longest edge is `longest_edge`: JPEG shrinks by up to 8
/// while decoding and WebP to any scale; every other loader decodes the whole image.
std::int64_t DecodedPixels(const ImageHeader& header, int longest_edge);

/// The bytes held at once while decoding: a line's worth for most images; all of it for an interlaced one (for a
/// progressive JPEG, its DCT coefficients at full size, whatever the shrink) and for GIF, HEIF and JPEG XL, whose
/// libraries decode whole frames.
std::int64_t HeldBytes(const ImageHeader& header, int longest_edge);

/// "image too large (W×H)" when either exceeds its budget, else nothing.
std::optional<std::string> CheckDecodeBudget(const ImageHeader& header, int longest_edge);

}  // namespace velk::media::decode
