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
  std::uint64_t removed = 0;   ///< records whose files are gone, marked deleted
  std::uint64_t moved = 0;     ///< records whose files were found under another name, given it
  std::uint64_t changed = 0;   ///< records whose files were rewritten, sniffed again

  static constexpr auto Describe() {
    using record::Field;
    return record::Fields(Field("added", &ScanFigures::added), Field("existing", &ScanFigures::existing),
                          Field("skipped", &ScanFigures::skipped), Field("truncated", &ScanFigures::truncated),
                          Field("removed", &ScanFigures::removed), Field("moved", &ScanFigures::moved),
                          Field("changed", &ScanFigures::changed));
  }
};

/// What a walk saw of a regular file, for a later walk to compare with: the same file unchanged has the same four.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  ///< modification time, nanoseconds since the epoch

  friend bool operator==(const FileState&, const FileState&) = default;
};

/// What a walk does with a regular file, as its caller decides from the path and the state.
enum class FileLook {
  kKnown,    ///< nothing: the caller knows it as it is
  kNew,      ///< sniffed and found; counts towards the walk's limit of new files
  kRecheck,  ///< sniffed and found, beyond the limit (a file the caller may know by another name or state)
  kRestate,  ///< found without being read (its content is taken to be what the caller knows)
};

/// A regular file found below a storage root that the caller wants to hear about.
struct FoundFile {
  std::string relative_path;
  std::int64_t file_type = 0;  ///< what its first bytes give; -1 when it was not read (kRestate)
  FileState state;
};

/// What a walk of a storage's tree gives.
struct TreeWalk {
  std::vector<FoundFile> found;   ///< the files asked for, in walk order (names sorted within each directory)
  ScanFigures figures;            ///< skipped and truncated (and existing for WalkStorage); the rest is the caller's
  bool unreadable_start = false;  ///< the directory the walk starts from cannot be opened or listed
  /// Directories (relative, trailing "/") that could not be entered or listed, or were left before their end: what
  /// is below them is not known to be gone.
  std::vector<std::string> unlisted;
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

/// The walk of WalkStorage below `subtree` of `root` ("" for all of it, else a relative directory with a trailing
/// "/"; a subtree that does not exist is an empty walk), asking `look` what to do with each regular file that can be
/// stored as a RelativePath; only files it answers kNew count towards `max_new`. Counts only skipped and truncated.
/// Ends early once either stop flag (when given) is set.
TreeWalk WalkTree(const std::string& root, std::string_view subtree,
                  const std::function<FileLook(std::string_view, const FileState&)>& look, std::size_t max_new,
                  const std::atomic<bool>* stop = nullptr, const std::atomic<bool>* also_stop = nullptr);

}  // namespace velk::files
