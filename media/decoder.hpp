#pragma once

#include <cstdint>
#include <string>

#include "media/facts.hpp"

namespace velk::media {

/// The image format a thumbnail is encoded in.
enum class ThumbnailFormat { kWebp, kJpeg };

/// How a decode job ended.
enum class DecodeStatus {
  kDone,          ///< the job gave its result
  kUnsupported,   ///< no decoder applies to this kind of file (reason says which kind)
  kUnreadable,    ///< a decoder applies but refused the contents (truncated, corrupt, too large): reason says why
  kWorkerFailed,  ///< the worker crashed, was killed or ran past its limits (reason says which); it was replaced
};

/// The end of a facts job.
struct FactsOutcome {
  DecodeStatus status = DecodeStatus::kDone;
  std::string reason;  ///< empty when done
  Facts facts;
};

/// The end of a thumbnail job.
struct ThumbnailOutcome {
  DecodeStatus status = DecodeStatus::kDone;
  std::string reason;  ///< empty when done
  std::string image;   ///< the encoded thumbnail
  std::int64_t width = 0;
  std::int64_t height = 0;
};

/// Reads facts and makes thumbnails of files the service has opened (through the confined open), never decoding
/// inside the calling process. Each call blocks the calling thread, or suspends the calling coroutine so that its
/// loop serves others, until the job ends; many callers may call at once.
class Decoder {
 public:
  virtual ~Decoder() = default;

  /// The facts of the open regular file `fd` whose catalogued FileType is `file_type`. `fd` stays the caller's.
  virtual FactsOutcome ReadFacts(int fd, std::int64_t file_type) = 0;
  /// A thumbnail of the open regular file `fd` whose longest edge is `longest_edge` pixels, or the original's when
  /// that is smaller (never enlarged), oriented upright. `fd` stays the caller's.
  virtual ThumbnailOutcome MakeThumbnail(int fd, std::int64_t file_type, int longest_edge, ThumbnailFormat format) = 0;
};

}  // namespace velk::media
