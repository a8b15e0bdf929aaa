#pragma once

#include <string_view>

#include "media/decoder.hpp"

namespace velk::media::decode {

/// The facts of an image or PDF that libvips' `loader` reads, from its header alone.
FactsOutcome ImageFacts(int fd, std::string_view loader);

/// A thumbnail through libvips' shrink-on-load path, upright and never enlarged; refused before decoding when the
/// header claims more pixels than the budget allows.
ThumbnailOutcome ImageThumbnail(int fd, std::string_view loader, int longest_edge, ThumbnailFormat format);

/// The same for an image held in memory (an audio file's cover art).
ThumbnailOutcome ImageBufferThumbnail(const void* data, std::size_t size, int longest_edge, ThumbnailFormat format);

}  // namespace velk::media::decode
