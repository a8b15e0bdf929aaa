/*
 * Produces facts and thumbnails from images and PDFs through libvips. Facts come from the opened
 * header, plus EXIF, which is read from the file's prefix when libvips exposes none. Thumbnails
 * take two passes: the header is opened first so that an oversized image can be refused, then the
 * input is opened again, shrunk and passed to EncodeThumbnail. Cover art in memory follows the
 * same path, but its loader is looked up here rather than by the caller.
 */
#include "media/decode/image.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "media/decode/encode.hpp"
#include "media/decode/exif.hpp"
#include "media/decode/fd_read.hpp"
#include "media/decode/loaders.hpp"
#include "media/decode/pixel_budget.hpp"
#include "media/decode/vips_handle.hpp"

namespace velk::media::decode {
namespace {

// Enough for the EXIF of formats libvips hands none over for: a TIFF keeps its directories near its start.
constexpr std::size_t kExifPrefixBytes = 1 << 20;

// Opening reads the header and leaves the pixels for later; sequential access promises libvips
// that they will be asked for from top to bottom.
VipsHandle<VipsImage> Header(VipsSource* source) {
  return VipsHandle<VipsImage>(vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
}

ThumbnailOutcome Refused(DecodeStatus status, std::string reason) { return {status, std::move(reason), {}, 0, 0}; }

std::optional<std::string> OverBudget(VipsImage* image, std::string loader, int longest_edge) {
  ImageHeader header;
  header.loader = std::move(loader);
  header.width = vips_image_get_width(image);
  header.height = vips_image_get_height(image);
  header.bands = vips_image_get_bands(image);
  header.sample_bytes = static_cast<std::int64_t>(vips_format_sizeof(vips_image_get_format(image)));
  int interlaced = 0;
  // The type is looked up first because asking for a missing field would leave a message in
  // libvips' error buffer.
  header.interlaced = vips_image_get_typeof(image, "interlaced") != 0 &&
                      vips_image_get_int(image, "interlaced", &interlaced) == 0 && interlaced != 0;
  return CheckDecodeBudget(header, longest_edge);
}

}  // namespace

FactsOutcome ImageFacts(int fd, std::string_view loader) {
  auto source = SourceFromStart(fd);
  auto image = source ? Header(source.get()) : nullptr;
  if (!image) return {DecodeStatus::kUnreadable, TakeVipsError("unreadable image header"), {}};
  FactsOutcome outcome;
  Facts& facts = outcome.facts;
  std::int64_t width = vips_image_get_width(image.get());
  std::int64_t height = vips_image_get_height(image.get());
  if (!IsPdfLoader(loader)) {
    int orientation = 0;
    if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) != 0 &&
        vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation) == 0 && orientation >= 1 &&
        orientation <= 8) {
      facts.orientation = orientation;
      // Orientations 5 to 8 include a quarter turn, so a 4000×3000 image with orientation 6 is
      // reported as 3000×4000, the way it is displayed.
      if (orientation >= 5) std::swap(width, height);
    }
    const void* exif = nullptr;
    std::size_t exif_size = 0;
    if (vips_image_get_typeof(image.get(), VIPS_META_EXIF_NAME) != 0 &&
        vips_image_get_blob(image.get(), VIPS_META_EXIF_NAME, &exif, &exif_size) == 0) {
      ReadExifBlock(static_cast<const std::uint8_t*>(exif), exif_size, facts);
    } else {
      // ReadPrefix uses pread, so the offset shared with libvips' duplicate of `fd` is not
      // disturbed.
      ReadExifFromFilePrefix(ReadPrefix(fd, kExifPrefixBytes), facts);
    }
  }
  facts.width = width;
  facts.height = height;
  // A message left behind by a tolerated failure would otherwise turn up as the reason for a later
  // one.
  vips_error_clear();
  return outcome;
}

ThumbnailOutcome ImageThumbnail(int fd, std::string_view loader, int longest_edge, ThumbnailFormat format) {
  {
    // This source and image serve the header check alone and are released at the end of the block,
    // before the decoding pass opens its own.
    auto source = SourceFromStart(fd);
    auto image = source ? Header(source.get()) : nullptr;
    if (!image) return Refused(DecodeStatus::kUnreadable, TakeVipsError("unreadable image header"));
    // A PDF page is rendered at the scale asked for, never at its full size.
    if (!IsPdfLoader(loader)) {
      if (auto too_large = OverBudget(image.get(), std::string(loader), longest_edge)) {
        return Refused(DecodeStatus::kUnreadable, *too_large);
      }
    }
  }
  // The header pass may have moved the shared file offset; SourceFromStart rewinds it, so decoding
  // begins at the first byte again.
  auto source = SourceFromStart(fd);
  VipsImage* out = nullptr;
  // The edge bounds both width and height, and VIPS_SIZE_DOWN forbids enlarging: with 256, a
  // 4000×3000 image becomes 256×192 and a 200×100 one keeps its size.
  if (!source || vips_thumbnail_source(source.get(), &out, longest_edge, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return Refused(DecodeStatus::kUnreadable, TakeVipsError("the image could not be decoded"));
  }
  VipsHandle<VipsImage> thumbnail(out);
  return EncodeThumbnail(thumbnail.get(), format);
}

ThumbnailOutcome ImageBufferThumbnail(const void* data, std::size_t size, int longest_edge, ThumbnailFormat format) {
  const std::string loader = LoaderNickname(vips_foreign_find_load_buffer(data, size));
  // PDF is turned away here, so the budget check below applies to whatever gets through.
  if (!IsAcceptedLoader(loader) || IsPdfLoader(loader)) {
    vips_error_clear();
    return Refused(DecodeStatus::kUnreadable, "the cover art is not an image");
  }
  {
    VipsHandle<VipsImage> image(vips_image_new_from_buffer(data, size, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!image) return Refused(DecodeStatus::kUnreadable, TakeVipsError("unreadable cover art"));
    if (auto too_large = OverBudget(image.get(), loader, longest_edge)) {
      return Refused(DecodeStatus::kUnreadable, *too_large);
    }
  }
  VipsImage* out = nullptr;
  // libvips reads the buffer lazily, while encoding: it stays alive until then.
  if (vips_thumbnail_buffer(const_cast<void*>(data), size, &out, longest_edge, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return Refused(DecodeStatus::kUnreadable, TakeVipsError("the cover art could not be decoded"));
  }
  VipsHandle<VipsImage> thumbnail(out);
  return EncodeThumbnail(thumbnail.get(), format);
}

}  // namespace velk::media::decode
