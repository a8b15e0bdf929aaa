#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/decoder.hpp"
#include "media/gatherer.hpp"
#include "media/handlers.hpp"
#include "media/media_json.hpp"
#include "media/observer.hpp"
#include "media/record_file.hpp"
#include "media/thumbnail_cache.hpp"
#include "module/config.hpp"
#include "platform/error/result.hpp"

namespace velk::media {

/// The default of VELK_CACHE_MAX_MB.
inline constexpr std::uint64_t kDefaultCacheMaxMb = 1024;

/// The usable cores less one, at least one: what the decoder's workers default to.
std::size_t DefaultGatherThreads();

/// How the media module is set up.
struct MediaOptions {
  FileRoots roots;                       ///< where records' files may be opened, as the raw route opens them
  std::optional<std::string> cache_dir;  ///< unset: thumbnails are not configured
  std::uint64_t cache_max_bytes = kDefaultCacheMaxMb << 20;
  Decoder* decoder = nullptr;  ///< none: facts stay pending and thumbnails are not available
  MediaObserver* observer = nullptr;
  /// Threads that read facts at once; each waits on the decoder most of the time, so as many as it has workers.
  std::size_t gather_threads = DefaultGatherThreads();
};

/// The media module: the `file_media` table and its gatherer, the thumbnail cache and the routes.
class MediaModule {
 public:
  MediaModule(orm::DB& db, sql::Pool& pool, MediaOptions options);
  MediaModule(const MediaModule&) = delete;
  MediaModule& operator=(const MediaModule&) = delete;

  /// Creates the table when missing and opens the cache.
  error::Result<void> Migrate();
  /// Starts gathering facts (with a decoder): the records that wait for them first.
  void Start();
  /// Queues the records `ids` for their facts; returns at once.
  void RecordsChanged(const std::vector<std::uint64_t>& ids);
  /// What the listing's include=media adds.
  const files::ListingExtension& Listing() const { return listing_; }
  /// The routes' handlers.
  MediaHandlers& Handlers() { return *handlers_; }
  /// The gatherer; none without a decoder.
  Gatherer* Facts() { return gatherer_.get(); }
  /// The cache; none when not configured.
  ThumbnailCache* Cache() { return cache_.get(); }

 private:
  orm::DB& db_;
  sql::Pool& pool_;
  MediaOptions options_;
  MediaListing listing_;
  std::unique_ptr<ThumbnailCache> cache_;
  std::unique_ptr<MediaHandlers> handlers_;
  std::unique_ptr<Gatherer> gatherer_;
};

/// Registers the module's routes on `config.Router` under `config.BasePath`; the warm (POST) requires
/// "Authorization: Bearer <token>" when `api_token` is set.
/// `scope_pool` reads what a caller who does not see everything may see (a viewer's storages, a share).
void RegisterModule(module::Config& config, std::optional<std::string> api_token, MediaModule& media,
                    sql::Pool* scope_pool);

}  // namespace velk::media
