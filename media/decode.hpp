#pragma once

#include <cstdint>

#include "media/decoder.hpp"

// The decoders themselves. They parse untrusted bytes: call them only inside a worker process (see Decoder).
namespace velk::media {

/// Loads and sets up the decoding libraries (once, before the worker confines itself: after that it may no
/// longer open their modules or configuration files).
void PrepareDecoders();

/// Reads the facts of the open file `fd`; its FileType `file_type` is a hint, the contents decide.
FactsOutcome DecodeFacts(int fd, std::int64_t file_type);

/// Makes a thumbnail of the open file `fd` as Decoder::MakeThumbnail describes.
ThumbnailOutcome DecodeThumbnail(int fd, std::int64_t file_type, int longest_edge, ThumbnailFormat format);

}  // namespace velk::media
