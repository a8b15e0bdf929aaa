#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/records.hpp"
#include "files/scan.hpp"
#include "files/storages.hpp"
#include "platform/error/error.hpp"
#include "platform/time/time.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::files {

/// A record as a sync finds it in the catalogue.
struct KnownRecord {
  std::uint64_t id = 0;
  std::string path;
  std::int64_t file_type = filetype_text;
  bool live = true;                ///< false: deleted
  bool gone = false;               ///< deleted by a sync that found its file gone (else: through the API)
  std::optional<FileState> state;  ///< what the last sync saw; none for a record made by other means
};

/// The writes that bring the catalogue in line with one walk.
struct SyncPlan {
  struct Added {
    std::string path;
    std::int64_t file_type = filetype_text;
    FileState state;
  };
  struct Moved {
    std::uint64_t id = 0;
    std::string path;
    bool live = true;  ///< false: a deleted record follows its file without coming back
  };
  struct Changed {
    std::uint64_t id = 0;
    std::int64_t file_type = filetype_text;
  };
  struct Restated {
    std::uint64_t id = 0;
    FileState state;
  };

  std::vector<Added> added;
  std::vector<Moved> moved;
  std::vector<Moved> revived;            ///< gone records live again under the path their file turned up at
  std::vector<Changed> changed;          ///< a new type and UpdatedAt
  std::vector<Restated> restated;        ///< state rows written (the changed ones among them)
  std::vector<std::uint64_t> removed;    ///< live records marked deleted and gone
  std::vector<std::uint64_t> forgotten;  ///< deleted records whose state rows are dropped
  std::uint64_t matched_by_path = 0;     ///< live records whose file was found under its path
  ScanFigures figures;
};

/// The rules by which one walk is matched to the records below the walked subtree. A file found under the path of
/// a live record is that record: unchanged when its state is, changed (sniffed again) when its size or mtime differ,
/// and only given its new state when the device or inode alone differ; a record without a state is sniffed and is
/// changed only when its type differs. A file found under a new path takes the record of a vanished file with the
/// same device, inode, size and mtime (live ones first, the lowest ID first): moved; else it is added. A deleted
/// record keeps its file out of the catalogue while the file is unchanged (counted as skipped) and follows it when
/// it is moved; a changed file under its path is added as a new record. A record whose file is gone is removed
/// only when `still_there` says that nothing is at its path any more (a record whose directory could not be read,
/// or that lies beyond where a limited walk stopped, stays). A removed record keeps its state as gone: when its
/// file turns up again under any path (a move seen by two syncs of two folders, the one it left first), the file
/// takes the record back, counted as moved. A sync of the whole storage forgets the gone records it did not revive.
class TreeMatch {
 public:
  explicit TreeMatch(std::vector<KnownRecord> records);

  /// What the walk should do with the regular file at `path` in `state`; give it to WalkTree.
  FileLook Look(std::string_view path, const FileState& state);

  /// The plan for the walk that Look saw; at most `max_new` records are added (then truncated is set). With
  /// `whole_storage`, the gone records not revived are forgotten.
  SyncPlan Finish(TreeWalk walk, std::size_t max_new, const std::function<bool(std::string_view)>& still_there,
                  bool whole_storage = true);

  /// Turns the plan's additions whose files are those of `outside` records (outside the walked subtree, read by
  /// the inodes of the additions) into moves and revivals, by the rules above.
  static void Adopt(SyncPlan& plan, const std::vector<KnownRecord>& outside,
                    const std::function<bool(std::string_view)>& still_there);

 private:
  struct Entry {
    KnownRecord record;
    bool seen = false;      // its file was found under its path
    bool consumed = false;  // a file found under a new path took it
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> live_by_path_;
  std::unordered_map<std::string_view, std::size_t> deleted_by_path_;
  std::unordered_multimap<std::uint64_t, std::size_t> by_inode_;
  std::uint64_t existing_ = 0;
  std::uint64_t skipped_ = 0;
};

/// Creates the tables a sync keeps (file_states: per record, the device, inode, size and mtime its file had, and
/// whether a sync found it gone; storage_states: per storage, the device of its directory), and the indexes of the
/// records by storage and of the states by inode, unless they are there.
error::Error MigrateSyncTables(orm::DB& db);

/// Forgets the device recorded for the directory of `storage_id`, so that its next sync accepts the one it finds
/// (the storage was moved).
error::Error ForgetStorageDevice(orm::DB& db, std::uint64_t storage_id);

/// How a sync of a storage ended.
enum class SyncStatus {
  kDone,             ///< the tree was brought into the catalogue
  kBusy,             ///< a sync of the storage runs in this process
  kBusyElsewhere,    ///< a sync of the storage runs in another velk process on the same database
  kStorageGone,      ///< the storage is not live, or was deleted while the sync ran
  kRootRefused,      ///< the storage's directory is outside every storage root
  kRootUnavailable,  ///< the storage's directory is not an existing directory
  kBadSubtree,       ///< the subtree leads through a link or out of the storage
  kUnreadable,       ///< the directory cannot be read, or is on another file system than before (unmounted?)
  kStopped,          ///< the caller's stop flag was set: what was written before stays
  kFailed,           ///< the database failed
};

/// What a sync gives: its figures so far, and why it ended when it did not end as kDone.
struct SyncOutcome {
  SyncStatus status = SyncStatus::kDone;
  ScanFigures figures;
  int http_status = 0;       ///< kRootRefused: the status the roots' check answers
  std::string problem;       ///< for every status but kDone: a sentence for the reply or the log
  time::Time running_since;  ///< kBusy: when the running sync started
  error::Error error;        ///< kFailed: the database's error
};

/// Brings the catalogue of the live storage `storage` in line with its tree below `subtree` ("" the whole tree; a
/// relative directory with a trailing "/" otherwise; records outside it are left alone, but a file that came into it
/// from elsewhere in the storage takes its record along), by the rules of TreeMatch.
/// Takes the storage's claims itself (this process's through `options.running`, other processes' through the
/// database's lock when `options.lock_pool` is set), so every caller is kept apart the same way. It ends early when
/// `stop` (when given) is set, or when `options.running->Stop(id)` is called (a delete of the storage does). Refuses to
/// touch anything when the storage's directory cannot be read or is on another device than at the last sync while none
/// of its records' files is found. Writes in transactions of at most 1,000 rows, each of which checks that the storage
/// is still live, and calls `options.records_changed` after each one with the records it added, moved or changed.
/// Blocks on the database and, through `options.blocking` when set, on the disk.
SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, const Storage& storage, std::string_view subtree,
                        std::shared_ptr<const std::atomic<bool>> stop = nullptr);

/// SyncStorage for the storage with key `storage_id`, read first: kStorageGone when it is not live.
SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, std::uint64_t storage_id, std::string_view subtree,
                        std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace velk::files
