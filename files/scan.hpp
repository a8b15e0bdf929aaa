#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record/record.hpp"

namespace velk::files {

/// The figures of one scan, as the reply and the log line give them.
struct ScanFigures {
  std::uint64_t added = 0;     ///< records created
  std::uint64_t existing = 0;  ///< files that already had a live record
  std::uint64_t skipped = 0;   ///< entries that cannot be catalogued (see WalkStorage)
  bool truncated = false;      ///< the scan stopped at its limit with files left to add

  static constexpr auto Describe() {
    using record::Field;
    return record::Fields(Field("added", &ScanFigures::added), Field("existing", &ScanFigures::existing),
                          Field("skipped", &ScanFigures::skipped), Field("truncated", &ScanFigures::truncated));
  }
};

/// A regular file found below a storage root that has no record yet.
struct FoundFile {
  std::string relative_path;
  std::int64_t file_type = 0;
};

/// What a walk of a storage's tree gives.
struct TreeWalk {
  std::vector<FoundFile> found;  ///< new files, in walk order (names sorted within each directory)
  ScanFigures figures;           ///< existing, skipped and truncated; `added` is left to the caller
};

/// The file type that the first bytes of a file give: image 1, video 2, audio 3, anything else 0.
std::int64_t FileTypeOf(std::string_view head);

/// Walks the tree below `root` (resolved, with a trailing "/"). Hidden entries (a name starting with ".") are left
/// out and not counted. A symlink is followed only when what it resolves to is inside `root`, and a directory is
/// entered once however many links lead to it. A regular file whose relative path `known` accepts counts as
/// existing; any other is sniffed from its first 512 bytes and found, until `max_new` are found: one more stops
/// the walk as truncated. Skipped: symlinks that leave the root or dangle, entries that are neither files nor
/// directories, entries that cannot be opened, and paths that cannot be stored as a RelativePath. The walk keeps
/// its own stack, so any depth is walked, with a bounded number of directories open; it ends early, with what it
/// found so far, once `stop` (when given) is set. It blocks on the disk: run it off the event loops.
TreeWalk WalkStorage(const std::string& root, const std::function<bool(std::string_view)>& known, std::size_t max_new,
                     const std::atomic<bool>* stop = nullptr);

}  // namespace velk::files
