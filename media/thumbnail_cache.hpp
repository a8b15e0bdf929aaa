#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "media/decoder.hpp"
#include "media/observer.hpp"
#include "platform/error/error.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::media {

/// What names one cached thumbnail: the file as it stood and the thumbnail asked of it.
struct CacheKey {
  std::uint64_t storage_id = 0;
  std::string relative_path;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  int longest_edge = 0;
  ThumbnailFormat format = ThumbnailFormat::kWebp;
};

/// The cache file's name: a hash of every part of `key` (32 hex digits) and the format's extension.
std::string CacheName(const CacheKey& key);

/// What a thumbnail maker gives: the job's end, and whether its image may be kept under its name (not when the
/// file changed while it was made).
struct MadeThumbnail {
  ThumbnailOutcome outcome;
  bool cacheable = true;
};

/// A thumbnail to serve, or why there is none.
struct CacheAnswer {
  io::UniqueFd fd;  ///< open for reading when status is kDone
  std::uint64_t size = 0;
  bool hit = false;  ///< found in the cache, not made for this call
  DecodeStatus status = DecodeStatus::kDone;
  std::string reason;
};

/// Thumbnails on disk in one directory, each written atomically (temporary file, fsync, rename), together at most
/// `max_bytes`: storing one evicts the least recently used. Last use is also kept as the file's mtime (brought up to
/// date by a hit at most once a minute, sparing the disk a write per hit), so the order survives a restart to
/// within that minute. Blocking (open, fstat): call it where the raw route opens files. Thread-safe.
class ThumbnailCache {
 public:
  ThumbnailCache(std::string directory, std::uint64_t max_bytes, MediaObserver* observer = nullptr);
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  /// Creates the directory when missing, reads what it holds (removing temporaries a crash left behind) and
  /// evicts down to the bound.
  error::Error Open();

  /// The cached thumbnail `name`, marked as used now; or, when there is none, the one `make` makes, stored unless
  /// it is not cacheable. Calls for a name being made wait for that one instead of making it again.
  CacheAnswer Get(const std::string& name, const std::function<MadeThumbnail()>& make);

  /// The cached file `name` opened and marked as used now; an empty descriptor when there is none.
  io::UniqueFd Find(const std::string& name, std::uint64_t* size = nullptr);
  /// Stores `bytes` as `name`, replacing what was there, then evicts down to the bound; the stored file open for
  /// reading (which stays readable even when it was evicted at once).
  io::UniqueFd Store(const std::string& name, std::string_view bytes, error::Error* failure = nullptr);

  /// Bytes held now.
  std::uint64_t Bytes() const;
  /// Whether `name` is held.
  bool Holds(const std::string& name) const;
  /// The directory.
  const std::string& Directory() const { return directory_; }

 private:
  struct Entry {
    std::uint64_t bytes = 0;
    std::int64_t last_use = 0;  // ns since 1970
    std::int64_t stamped = 0;   // the last use written to the file's mtime
  };
  struct Flight {
    bool done = false;
    std::condition_variable finished;
    DecodeStatus status = DecodeStatus::kDone;
    std::string reason;
    bool stored = false;
  };

  // Records `name` under the lock; then evicts. Returns the victims to unlink.
  void Index(const std::string& name, Entry entry);
  // Marks `name` used at `now`; true when the file's mtime is to be brought up to date too.
  bool Touch(const std::string& name, std::int64_t now);
  void Forget(const std::string& name);
  void EvictLocked(std::vector<std::string>& victims);
  void Remove(const std::vector<std::string>& victims);
  io::UniqueFd Unnamed(std::string_view bytes, error::Error* failure);
  std::string PathOf(std::string_view name) const { return directory_ + "/" + std::string(name); }

  std::string directory_;
  const std::uint64_t max_bytes_;
  MediaObserver* observer_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::pair<std::int64_t, std::string>> by_use_;
  std::uint64_t bytes_ = 0;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace velk::media
