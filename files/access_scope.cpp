/*
 * Limits what a request can reach to what its caller may see, working from the access record
 * attached to the request. Queries over many records get extra SQL tests through Narrowed, a
 * single storage or folder is checked in memory, and RequireScope looks up the record a route
 * names before its handler runs. A request without an access record is not limited by any of them.
 */
#include "files/access_scope.hpp"

#include <string>
#include <vector>

#include "files/list_query.hpp"
#include "module/access/access.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"

namespace velk::files {

namespace {

// A text shorter than the prefix compares unequal, since substr cuts at the end of the text; an
// empty prefix matches everything.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint64_t Number(const sql::Value& v) {
  if (const auto* u = v.If<std::uint64_t>()) return *u;
  if (const auto* i = v.If<std::int64_t>()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  return 0;
}

// The same reply as a record or storage that is not there.
[[noreturn]] void RaiseMissing() {
  // Callers rely on this not returning: they read the first row right after the check for an empty
  // result.
  errors::HandleError(errors::ErrDatabase, orm::ErrRecordNotFound());
  errors::RaiseStatus(404, "record not found");
}

}  // namespace

// Tests are joined with a bare AND, so `condition` must not have an OR at its top level.
// Parameters are appended in the order their placeholders are added, behind those already there.
orm::Condition Narrowed(orm::Condition condition, const http::Request& r) {
  const access::Access* caller = access::Of(r);
  if (caller == nullptr || caller->SeesEverything()) return condition;
  const auto add = [&condition](std::string_view test) {
    if (!condition.text.empty()) condition.text += " AND ";
    condition.text += test;
  };
  if (caller->share) {
    const access::ShareScope& share = *caller->share;
    // A file share is tested by ID alone; its storage and path play no part.
    if (share.file_id != 0) {
      add("`id` = ?");
      condition.params.emplace_back(share.file_id);
    } else {
      add("`storage_id` = ?");
      condition.params.emplace_back(share.storage_id);
      add(kPathPrefixTest);
      AddPathPrefixParams(condition.params, share.path);
    }
    return condition;
  }
  // SQL has no empty IN list, so a caller with no storages gets a test that matches nothing.
  if (caller->storages->empty()) {
    add("FALSE");
    return condition;
  }
  // Storages {1, 3} give "`storage_id` IN (?, ?)" with the parameters 1 and 3.
  std::string test = "`storage_id` IN (";
  for (std::size_t i = 0; i < caller->storages->size(); ++i) {
    test += i == 0 ? "?" : ", ?";
    condition.params.emplace_back((*caller->storages)[i]);
  }
  add(test + ")");
  return condition;
}

bool StorageVisible(const http::Request& r, std::uint64_t storage_id) {
  const access::Access* caller = access::Of(r);
  return caller == nullptr || caller->MaySeeStorage(storage_id);
}

bool FolderVisible(const http::Request& r, std::uint64_t storage_id, std::string_view path) {
  const access::Access* caller = access::Of(r);
  if (caller == nullptr) return true;
  if (!caller->MaySeeStorage(storage_id)) return false;
  return !caller->share || StartsWith(path, caller->share->path);
}

// The step keeps the plain pointer, so the pool has to outlive the returned middleware.
http::Middleware RequireScope(sql::Pool* pool) {
  return [pool](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    const access::Access* caller = access::Of(r);
    if (caller == nullptr || caller->SeesEverything() || pool == nullptr) return next(w, r);
    if (const std::string_view file = r.Var("fileID"); !file.empty()) {
      // A malformed ID is the route's own 404, without a statement.
      if (const auto id = id::ParseRecordID(file)) {
        sql::ResultSet out;
        errors::HandleError(errors::ErrDatabase,
                            pool->Execute("SELECT `storage_id`, `relative_path` FROM `files` WHERE `id` = ? AND "
                                          "`deleted_at` IS NULL",
                                          {sql::Value(*id)}, out)
                                .error);
        if (out.rows.empty()) RaiseMissing();
        const std::uint64_t storage = Number(out.rows.front()[0]);
        const std::string* path = out.rows.front()[1].If<std::string>();
        bool visible = caller->MaySeeStorage(storage);
        if (caller->share) {
          // A share for one file ignores the storage result and compares IDs. A folder share needs
          // both the storage and a path below its folder, and a path that is not text counts as
          // not visible.
          visible = caller->share->file_id != 0 ? caller->share->file_id == *id
                                                : visible && path != nullptr && StartsWith(*path, caller->share->path);
        }
        if (!visible) RaiseMissing();
      }
    } else if (const std::string_view storage = r.Var("storageID"); !storage.empty()) {
      if (const auto id = id::ParseRecordID(storage)) {
        sql::ResultSet out;
        errors::HandleError(
            errors::ErrDatabase,
            pool->Execute("SELECT `id` FROM `storages` WHERE `id` = ? AND `deleted_at` IS NULL", {sql::Value(*id)}, out)
                .error);
        if (out.rows.empty() || !caller->MaySeeStorage(*id)) RaiseMissing();
      }
    }
    // Malformed IDs and routes with neither variable also arrive here and are left to the handler.
    next(w, r);
  };
}

}  // namespace velk::files
