#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::http {

/// One version of a file's content, as fstat(2) tells it: a reply begun on one version must not end on another.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  ///< st_mtim in nanoseconds since 1970; not st_ctim, which an unlink moves too

  /// The version that `st` describes.
  static FileVersion Of(const struct stat& st);
  /// The version of the file open on `fd` now; nullopt when fstat(2) fails.
  static std::optional<FileVersion> Current(int fd);

  /// The modification time in whole seconds, as Last-Modified shows it.
  std::int64_t ModifiedSeconds() const;
  /// A strong entity tag from inode, size and modification time: "<inode>-<size>-<mtime ns>" in hex.
  std::string StrongETag() const;

  bool operator==(const FileVersion&) const = default;
};

}  // namespace velk::http
