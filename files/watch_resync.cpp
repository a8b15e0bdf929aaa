#include "files/watch_resync.hpp"

#include <string>

#include "files/storage_roots.hpp"
#include "files/sync.hpp"

namespace velk::files {

Resync SyncResync(orm::DB& db, StorageOptions options) {
  // The watcher's own thread walks: the blocking pool stays for requests.
  options.blocking = nullptr;
  return [&db, options = std::move(options)](const Storage& storage, const std::string& subtree,
                                             const std::shared_ptr<const std::atomic<bool>>& stop) -> ResyncOutcome {
    SyncOutcome outcome = SyncStorage(db, options, storage, subtree, stop);
    // A subtree the sync cannot walk (gone again since it changed, or a link now) is settled by a whole sync.
    const bool subtree_refused = outcome.status == SyncStatus::kRootUnavailable ||
                                 outcome.status == SyncStatus::kUnreadable || outcome.status == SyncStatus::kBadSubtree;
    if (subtree_refused && !subtree.empty() && ResolveDirectory(storage.AbsolutePath))
      outcome = SyncStorage(db, options, storage, "", stop);
    switch (outcome.status) {
      case SyncStatus::kDone:
        return {};
      case SyncStatus::kBusy:
      case SyncStatus::kBusyElsewhere:
      case SyncStatus::kStopped:
        return {ResyncStatus::kBusy, outcome.problem};
      case SyncStatus::kStorageGone:
        return {ResyncStatus::kStorageGone, outcome.problem};
      case SyncStatus::kRootUnavailable:
      case SyncStatus::kUnreadable:
        return {ResyncStatus::kRootMissing, outcome.problem};
      case SyncStatus::kBadSubtree:
      case SyncStatus::kRootRefused:
      case SyncStatus::kFailed:
        break;
    }
    return {ResyncStatus::kFailed, outcome.problem};
  };
}

}  // namespace velk::files
