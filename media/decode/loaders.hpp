#pragma once

#include <string>
#include <string_view>

namespace velk::media::decode {

/// Whether libvips' loader `loader` ("jpegload_source") reads a format velk makes facts and thumbnails of: the
/// photo formats and PDF. Loaders of other formats (matrices, scientific and raw formats) are left unused.
bool IsAcceptedLoader(std::string_view loader);

/// The nickname ("jpegload_source") of the loader class libvips' loader search names ("VipsForeignLoadJpegSource"),
/// empty for none.
std::string LoaderNickname(const char* class_name);

/// Whether `loader` reads PDF (pages, not photos: no EXIF, rendered at the scale asked for).
bool IsPdfLoader(std::string_view loader);

}  // namespace velk::media::decode
