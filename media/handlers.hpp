#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/records.hpp"
#include "media/decoder.hpp"
#include "media/observer.hpp"
#include "media/record_file.hpp"
#include "media/thumbnail_cache.hpp"
#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"
#include "platform/io/blocking_pool.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::media {

/// The longest edges a thumbnail may be asked for.
inline constexpr std::array<int, 4> kThumbnailSizes = {128, 256, 512, 1024};
/// The sizes a warm of a storage makes (WebP).
inline constexpr std::array<int, 2> kWarmSizes = {256, 512};

/// A thumbnail made or found for a record, or why there is none.
struct Produced {
  int status = 0;       ///< 0: `answer` says; else the refusal's HTTP status
  std::string problem;  ///< the refusal's reason
  CacheAnswer answer;
  std::string version;  ///< the file's current Version
  std::int64_t modified_seconds = 0;
  std::string name;  ///< the cache file's name
};

/// The handlers of the media routes.
class MediaHandlers {
 public:
  /// `cache` null: thumbnails are not configured; `decoder` null: thumbnails are not available.
  MediaHandlers(orm::DB& db, sql::Pool& pool, const FileRoots& roots, ThumbnailCache* cache, Decoder* decoder,
                MediaObserver* observer, bool indent);
  /// Waits for the warms that run.
  ~MediaHandlers();
  MediaHandlers(const MediaHandlers&) = delete;
  MediaHandlers& operator=(const MediaHandlers&) = delete;

  /// "/files/{fileID}/media": GET gives the record's media object.
  void filesMedia(http::ResponseWriter& w, http::Request& r) const;
  /// "/files/{fileID}/thumbnail": GET and HEAD give the record's thumbnail of ?size=.
  void filesThumbnail(http::ResponseWriter& w, http::Request& r) const;
  /// "/storages/{storageID}/thumbnails": POST starts making the thumbnails of the storage's images and videos.
  void storagesThumbnails(http::ResponseWriter& w, http::Request& r) const;

  static const std::array<route::Method<MediaHandlers>, 1> kFilesMediaMethods;
  static const std::array<route::Method<MediaHandlers>, 2> kFilesThumbnailMethods;
  static const std::array<route::Method<MediaHandlers>, 1> kStoragesThumbnailsMethods;

  /// Finds or makes the thumbnail of `file` (its storage loaded); blocking, off the event loops.
  Produced Produce(const files::File& file, int longest_edge, ThumbnailFormat format) const;

 private:
  void GetMedia(http::ResponseWriter& w, http::Request& r) const;
  void GetThumbnail(http::ResponseWriter& w, http::Request& r) const;
  void WarmStorage(http::ResponseWriter& w, http::Request& r) const;
  files::File LoadLive(std::uint64_t id) const;
  void RequireThumbnails() const;
  void Warm(std::uint64_t storage_id) const;

  orm::DB& db_;
  sql::Pool& pool_;
  const FileRoots& roots_;
  ThumbnailCache* cache_;
  Decoder* decoder_;
  MediaObserver* observer_;
  bool indent_;

  mutable std::mutex warm_mutex_;
  mutable std::set<std::uint64_t> warming_;
  mutable std::map<std::uint64_t, std::thread> warms_;  // the last warm of each storage
  std::atomic<bool> stopping_{false};
  // Threads of its own: making a thumbnail waits on a decoder worker for up to its job limit, which must not hold up
  // the scans' walks on the service's pool. Last: destroyed first, so that the jobs it finishes still find
  // everything above.
  mutable io::BlockingPool blocking_;
};

}  // namespace velk::media
