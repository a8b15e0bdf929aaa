#pragma once

#include "media/decode/av_input.hpp"
#include "media/decoder.hpp"

namespace velk::media::decode {

/// The facts of an opened video or audio file; the tags of an audio file come from TagLib where it reads them.
FactsOutcome AvFacts(const AvInput& input, int fd);

/// A frame near a tenth of the video's duration, scaled down and upright; for audio, its cover art.
ThumbnailOutcome AvThumbnail(const AvInput& input, int longest_edge, ThumbnailFormat format);

}  // namespace velk::media::decode
