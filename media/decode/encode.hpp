#pragma once

#include <vips/vips.h>

#include "media/decoder.hpp"

namespace velk::media::decode {

/// `image` encoded as a thumbnail in `format`, metadata stripped; the outcome carries its size.
ThumbnailOutcome EncodeThumbnail(VipsImage* image, ThumbnailFormat format);

}  // namespace velk::media::decode
