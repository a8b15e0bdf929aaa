#include "media/decode/encode.hpp"

#include "media/decode/vips_handle.hpp"

namespace velk::media::decode {
namespace {

constexpr int kWebpQuality = 80;
constexpr int kJpegQuality = 85;

/// `image` without its metadata (EXIF, XMP, IPTC, profiles, comments): libvips 8.14's WebP saver writes EXIF and XMP
/// even when told to strip them, and a thumbnail that is already upright must carry no orientation for a viewer to
/// apply again, nor the camera's or the owner's details.
VipsHandle<VipsImage> WithoutMetadata(VipsImage* image) {
  VipsImage* copy = nullptr;
  if (vips_copy(image, &copy, nullptr) != 0) return nullptr;
  VipsHandle<VipsImage> bare(copy);
  gchar** fields = vips_image_get_fields(bare.get());
  for (gchar** field = fields; *field != nullptr; ++field) {
    // The header's own fields (width, bands, ...) are not metadata: libvips refuses to remove them.
    vips_image_remove(bare.get(), *field);
  }
  g_strfreev(fields);
  return bare;
}

}  // namespace

ThumbnailOutcome EncodeThumbnail(VipsImage* full, ThumbnailFormat format) {
  auto image_handle = WithoutMetadata(full);
  if (!image_handle) return {DecodeStatus::kUnreadable, TakeVipsError("the image could not be copied"), {}, 0, 0};
  VipsImage* image = image_handle.get();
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
