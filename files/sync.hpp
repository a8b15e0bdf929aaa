#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/records.hpp"
#include "files/scan.hpp"
#include "files/storages.hpp"
#include "platform/error/error.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::files {

/// How a sync of a storage ended.
enum class SyncStatus {
  kDone,             ///< the tree was brought into the catalogue
  kBusy,             ///< a sync of the storage runs in this process
  kBusyElsewhere,    ///< a sync of the storage runs in another velk process on the same database
  kStorageGone,      ///< the storage is not live, or was deleted while the sync ran
  kRootRefused,      ///< the storage's directory is outside every storage root
  kRootUnavailable,  ///< the storage's directory cannot be read as a directory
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
/// relative directory with a trailing "/" otherwise). Takes the storage's claims itself (this process's through
/// `options.running`, other processes' through the database's lock when `options.lock_pool` is set), so every
/// caller is kept apart the same way; a sync in progress is told to end by `options.running->Stop(id)`. Blocks on
/// the database and, through `options.blocking` when set, on the disk.
SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, const Storage& storage, std::string_view subtree);

/// SyncStorage for the storage with key `storage_id`, read first: kStorageGone when it is not live.
SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, std::uint64_t storage_id, std::string_view subtree);

}  // namespace velk::files
