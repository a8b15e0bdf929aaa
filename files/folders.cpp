#include "files/folders.hpp"

#include <string>
#include <vector>

#include "files/list_query.hpp"
#include "files/records.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

// The next segment after the folder's prefix is the subfolder's name. Names are compared and grouped as bytes:
// the column's collation would fold "Photos" and "photos" into one, and even utf8mb4_bin ignores trailing blanks.
// The prefix test is the listing's path= test (no LIKE, so "%" and "_" stand for themselves).
std::string SelectFolders() {
  return "SELECT CAST(SUBSTRING_INDEX(SUBSTRING(`relative_path`, CHAR_LENGTH(?) + 1), '/', 1) AS BINARY) AS `name`, "
         "COUNT(*), MAX(`updated_at`) FROM `files` WHERE `deleted_at` IS NULL AND `storage_id` = ? AND " +
         std::string(kPathPrefixTest) + " AND LOCATE('/', `relative_path`, CHAR_LENGTH(?) + 1) > 0 GROUP BY `name`";
}

std::uint64_t Count(const sql::Value& v) {
  if (const std::int64_t* n = v.If<std::int64_t>()) return static_cast<std::uint64_t>(*n);
  if (const std::uint64_t* n = v.If<std::uint64_t>()) return *n;
  return 0;
}

}  // namespace

const std::array<route::Method<FolderHandlers>, 1> FolderHandlers::kStoragesFoldersMethods = {{
    {"GET", &FolderHandlers::ListFolders, false},
}};

void FolderHandlers::storagesFolders(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kStoragesFoldersMethods, w, r);
}

void FolderHandlers::ListFolders(http::ResponseWriter& w, http::Request& r) const {
  const std::uint64_t storage_id = id::RecordIDOrNotFound(r.Var("storageID"));
  Storage storage;
  HandleError(errors::ErrDatabase, db_.First(storage, orm::WhereID(storage_id)));
  const FolderQuery query = ParseFolderQuery(r.raw_query);

  std::string text = SelectFolders();
  std::vector<sql::Value> params = {sql::Value(query.path), sql::Value(storage_id)};
  AddPathPrefixParams(params, query.path);
  params.emplace_back(query.path);
  if (query.after) {
    text += " HAVING `name` > CAST(? AS BINARY)";
    params.emplace_back(*query.after);
  }
  text += " ORDER BY `name`";
  if (query.limit) {
    // One row beyond the page tells whether another page follows.
    text += " LIMIT ?";
    params.emplace_back(*query.limit + 1);
  }
  sql::ResultSet out;
  HandleError(errors::ErrDatabase, pool_.Execute(text, params, out).error);

  std::vector<Folder> folders;
  folders.reserve(out.rows.size());
  for (const std::vector<sql::Value>& row : out.rows) {
    Folder folder;
    if (const std::string* name = row[0].If<std::string>()) folder.Name = *name;
    folder.Path = query.path + folder.Name + "/";
    folder.Files = Count(row[1]);
    if (const time::Time* newest = row[2].If<time::Time>()) folder.UpdatedAt = *newest;
    folders.push_back(std::move(folder));
  }
  if (query.limit && folders.size() > *query.limit) {
    folders.pop_back();
    const std::string base = base_path_ + "/storages/" + std::to_string(storage.base.ID) + "/folders";
    w.Header().set("Link", "<" + NextFolderPageTarget(base, query, folders.back().Name) + ">; rel=\"next\"");
  }
  repository::JSONResp(w, folders, indent_);
}

}  // namespace velk::files
