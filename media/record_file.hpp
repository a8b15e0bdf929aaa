#pragma once

#include <sys/stat.h>

#include <string>

#include "files/records.hpp"
#include "files/storage_roots.hpp"
#include "platform/error/error.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::media {

/// A record's file opened for reading, or the refusal in the words and status of the raw route.
struct RecordFile {
  io::UniqueFd fd;
  struct stat st {};
  int status = 0;        ///< 0 when open; else 403 (outside its root, not a regular file) or 404 (missing, unreadable)
  std::string problem;   ///< why it is not open
  bool outside = false;  ///< refused because the path, a link on it or the storage leads outside the roots
};

/// Where the records' files may be opened from: the storage roots, and the seeded root that need not lie in them.
struct FileRoots {
  files::StorageRoots roots;
  std::string fixed_root;
};

/// The live record `id` with the fields a file is opened by (StorageID, RelativePath, FileType) and its live storage
/// (or the empty one), in one statement; "record not found" when there is none.
error::Error LoadLiveRecord(sql::Pool& pool, std::uint64_t id, files::File& out);

/// Opens the file of `file` (its storage loaded) as the raw route does: through the confined open, a regular file
/// inside its storage's directory or another allowed one, never following a path out of its root.
RecordFile OpenRecordFile(const files::File& file, const FileRoots& where);

}  // namespace velk::media
