#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::media::decode {

/// Most pixels a thumbnail job may decode: a header claiming more is refused before any pixel is read.
inline constexpr std::int64_t kPixelBudget = 100'000'000;

/// The pixels libvips decodes to make a thumbnail whose longest edge is `longest_edge` from a `width`×`height`
/// image read by `loader` (libvips' loader name, "jpegload_source"): JPEG shrinks by up to 8 while decoding and
/// WebP to any scale; every other loader decodes the whole image.
std::int64_t DecodedPixels(std::string_view loader, std::int64_t width, std::int64_t height, int longest_edge);

/// "image too large (W×H)" when that exceeds the budget, else nothing.
std::optional<std::string> CheckPixelBudget(std::string_view loader, std::int64_t width, std::int64_t height,
                                            int longest_edge);

}  // namespace velk::media::decode
