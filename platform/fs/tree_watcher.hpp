#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error/result.hpp"

namespace velk::fs {

/// Why a subtree of a watched tree must be rescanned instead of being followed by its events.
enum class RescanReason {
  kOverflow,   ///< the kernel's event queue overflowed: events were lost
  kNoWatches,  ///< a directory could not be watched: the user's watches ran out (ENOSPC)
};

/// What a TreeWatcher reports, called from the watcher's thread. Paths are relative to the root: "" for the root
/// itself, otherwise a directory with a trailing "/" ("a/b/").
class TreeObserver {
 public:
  virtual ~TreeObserver() = default;
  /// Something below the directory `subtree` changed: an entry of it was made, written, removed, renamed, or a
  /// directory below it is new (its contents included). A move reports the directory holding both ends.
  virtual void Changed(std::string_view subtree) = 0;
  /// What lies below `subtree` can no longer be followed by events and must be rescanned.
  virtual void MustRescan(std::string_view subtree, RescanReason reason) = 0;
  /// The root was deleted, moved away or unmounted; nothing more is reported.
  virtual void RootGone() = 0;
};

/// How a watcher reaches the kernel; tests replace a call to make it fail as a loaded system does.
struct TreeWatcherOptions {
  /// inotify_add_watch(fd, path, mask); unset: the system call.
  std::function<int(int, const char*, std::uint32_t)> add_watch;
};

/// Follows changes below a directory through inotify: one watch per directory (hidden ones, starting with ".", and
/// links left out), directories that appear watched and walked as they come, reported as changed directories
/// rather than raw events. One thread of its own reads the events.
class TreeWatcher {
 public:
  /// Watches `root` (an absolute directory, with or without a trailing "/"). Fails when inotify cannot be set up or
  /// the root cannot be watched; the directories below it are added by the watcher's thread.
  static error::Result<std::unique_ptr<TreeWatcher>> Start(std::string root, TreeObserver& observer,
                                                           TreeWatcherOptions options = {});
  /// Stops the thread and removes the watches.
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  /// Watches held now (directories followed).
  std::size_t Watches() const { return watches_.load(std::memory_order_relaxed); }
  /// True once the directories present at the start are all watched (or could not be).
  bool Settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  class Tree;
  TreeWatcher() = default;
  void Run();

  std::unique_ptr<Tree> tree_;
  std::atomic<std::size_t> watches_{0};
  std::atomic<bool> settled_{false};
  int stop_fd_ = -1;
  std::unique_ptr<std::thread> thread_;
};

/// What StatDirectory tells of a directory.
struct DirectoryStat {
  bool present = false;      ///< it exists and is a directory (links followed)
  bool mount_point = false;  ///< it is the top of a file system of its own (its parent lies on another device)
};

/// Whether `path` is a directory, and whether a file system is mounted there: after an unmount the empty mount point
/// is still a directory, but no longer the top of one.
DirectoryStat StatDirectory(const std::string& path);

/// True for a file system whose changes inotify may not see (made on another machine or by a user-space server):
/// NFS, SMB/CIFS, FUSE, Ceph, 9P, AFS, Coda and the like, by statfs's f_type.
bool EventsUnreliableOn(std::int64_t file_system_type);

/// The statfs f_type of the file system holding `path`; -1 when it cannot be told.
std::int64_t FileSystemTypeOf(const std::string& path);

}  // namespace velk::fs
