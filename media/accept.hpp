#pragma once

#include <string_view>

#include "media/decoder.hpp"

namespace velk::media {

/// The quality (0..1000, thousandths) that an Accept header gives `type` ("image/webp"): that of its most specific
/// matching range (the type itself, then "image/*", then "*/*"), 0 when none matches. No header (empty) accepts
/// everything at 1000.
int AcceptQuality(std::string_view accept, std::string_view type);

/// WebP unless the request's Accept excludes it (q=0, or no range matching it) or prefers JPEG.
ThumbnailFormat FormatFor(std::string_view accept);

}  // namespace velk::media
