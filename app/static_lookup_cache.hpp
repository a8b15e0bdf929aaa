#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/io/unique_fd.hpp"

namespace velk::app {

/// A regular file the static-file step found, kept open so that the next request for it needs no path lookup.
struct StaticFile {
  io::UniqueFd fd;   ///< open for reading; shared by every request that serves it, which read it at offsets
  std::string name;  ///< the path it was opened by, for its Content-Type
};

/// What the static-file step decided for one request path.
struct StaticLookup {
  /// The step's three answers.
  enum class Kind { kPassOn, kRedirect, kServe };
  Kind kind = Kind::kPassOn;               ///< kPassOn: no file to serve; kRedirect: a directory named without "/"
  std::shared_ptr<const StaticFile> file;  ///< kServe only: stays open while any request still serves it
};

/// The bounds of a StaticLookupCache.
struct StaticLookupLimits {
  std::chrono::steady_clock::duration validity = std::chrono::seconds(1);  ///< how long a decision is believed
  std::size_t max_decisions = 512;   ///< decisions without an open file kept at most
  std::size_t max_open_files = 16;   ///< decisions with an open file kept at most
  std::size_t max_path_bytes = 512;  ///< a longer request path is never kept
};

/// The static-file step's recent decisions by request path, each believed for `validity` after it was made, so
/// that a path that names no file (most requests: every API route) costs no stat(2) each time. Least recently used
/// decisions make room for new ones; those holding an open file are counted apart, so that misses cannot push them
/// out and the number of descriptors held stays bounded. Not thread-safe: one per thread.
class StaticLookupCache {
 public:
  using Clock = std::chrono::steady_clock;

  /// An empty cache with the given bounds.
  explicit StaticLookupCache(StaticLookupLimits limits = {}) : limits_(limits) {}
  StaticLookupCache(const StaticLookupCache&) = delete;
  StaticLookupCache& operator=(const StaticLookupCache&) = delete;
  /// Moving keeps the entries where they are, so the index's keys stay valid.
  StaticLookupCache(StaticLookupCache&&) = default;
  StaticLookupCache& operator=(StaticLookupCache&&) = default;

  /// The decision kept for `path` if it was made less than `validity` before `now`, else null (an expired one is
  /// dropped). Valid until the cache is next changed.
  const StaticLookup* Find(std::string_view path, Clock::time_point now);
  /// Keeps `lookup` for `path`, made at `now`, in place of what was kept; a path over `max_path_bytes` is not kept.
  void Store(std::string_view path, StaticLookup lookup, Clock::time_point now);
  /// Drops what is kept for `path`.
  void Forget(std::string_view path);

  /// Decisions kept, open files included.
  std::size_t Size() const { return index_.size(); }
  /// Decisions kept that hold an open file.
  std::size_t OpenFiles() const { return files_.size(); }

 private:
  struct Entry {
    std::string path;
    StaticLookup lookup;
    Clock::time_point made;
  };
  using Entries = std::list<Entry>;

  Entries& ListOf(const Entry& entry) { return entry.lookup.file ? files_ : decisions_; }
  void Erase(Entries::iterator entry);

  StaticLookupLimits limits_;
  Entries decisions_;                                              // most recently used first
  Entries files_;                                                  // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys view the entries' paths
};

}  // namespace velk::app
