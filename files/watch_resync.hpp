#pragma once

#include "files/storage_watcher.hpp"
#include "files/storages.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::files {

/// What the watcher applies a settled change with: the storage's sync below the subtree, kept apart from the scan
/// route and other instances by the claims `options` carries (share them with the route's options).
Resync SyncResync(orm::DB& db, StorageOptions options);

}  // namespace velk::files
