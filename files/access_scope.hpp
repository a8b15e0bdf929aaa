#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::files {

/// `condition` narrowed to the records the request's caller may see (a viewer's storages, a share's records);
/// unchanged for a caller who sees everything.
orm::Condition Narrowed(orm::Condition condition, const http::Request& r);

/// True when the caller may see storage `storage_id` (always, for one who sees everything).
bool StorageVisible(const http::Request& r, std::uint64_t storage_id);

/// True when the caller may see the folder `path` of storage `storage_id`: for a folder share, only at or below
/// its folder.
bool FolderVisible(const http::Request& r, std::uint64_t storage_id, std::string_view path);

/// A route step for a caller who does not see everything: a "{fileID}" outside what it may see, or a
/// "{storageID}" not granted, is answered 404 exactly as a missing one is (after the same one look-up).
http::Middleware RequireScope(sql::Pool* pool);

}  // namespace velk::files
