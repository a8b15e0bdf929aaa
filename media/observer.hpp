#pragma once

#include <cstdint>
#include <string_view>

namespace velk::media {

/// Hooks that count what the media module does; called on any thread with no lock of the module held.
class MediaObserver {
 public:
  virtual ~MediaObserver() = default;
  /// A thumbnail was made and stored.
  virtual void ThumbnailMade() = 0;
  /// A thumbnail request found its thumbnail in the cache, or had to make it.
  virtual void CacheLookedUp(bool hit) = 0;
  /// The cache now holds this many bytes.
  virtual void CacheBytes(std::uint64_t bytes) = 0;
  /// A decoder worker failed; `kind` is "crashed" or "timed_out".
  virtual void WorkerFailed(std::string_view kind) = 0;
  /// This many records wait for their facts now.
  virtual void FactsPending(std::uint64_t count) = 0;
  /// A warm of a storage's thumbnails made `made` thumbnails and found `cached` already made.
  virtual void Warmed(std::uint64_t made, std::uint64_t cached) = 0;
};

}  // namespace velk::media
