#pragma once

#include <cstddef>

#include "files/storage_watcher.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::files {

/// What the watcher applies a settled change with: the files below the subtree that have no live record are
/// catalogued (at most `scan_max` at a time), in transactions of a thousand.
Resync CatalogueResync(orm::DB& db, std::size_t scan_max);

}  // namespace velk::files
