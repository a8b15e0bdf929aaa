#include "media/decode/encode.hpp"

#include "media/decode/vips_handle.hpp"

namespace velk::media::decode {
namespace {

constexpr int kWebpQuality = 80;
constexpr int kJpegQuality = 85;

}  // namespace

ThumbnailOutcome EncodeThumbnail(VipsImage* image, ThumbnailFormat format) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // Pixels are decoded lazily: a truncated or corrupt file fails here, not when it is opened.
  const int failed =
      format == ThumbnailFormat::kWebp
          ? vips_image_write_to_buffer(image, ".webp", &buffer, &length, "Q", kWebpQuality, "strip", TRUE, nullptr)
          : vips_image_write_to_buffer(image, ".jpg", &buffer, &length, "Q", kJpegQuality, "strip", TRUE,
                                       "optimize_coding", TRUE, nullptr);
  if (failed != 0) return {DecodeStatus::kUnreadable, TakeVipsError("the image could not be decoded"), {}, 0, 0};
  ThumbnailOutcome outcome;
  outcome.image.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  outcome.width = vips_image_get_width(image);
  outcome.height = vips_image_get_height(image);
  return outcome;
}

}  // namespace velk::media::decode
