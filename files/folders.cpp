#include "files/folders.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/access_scope.hpp"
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
// The prefix test is the listing's path= test (no LIKE, so "%" and "_" stand for themselves). The rows come out
// ungrouped and are grouped here: grouped by the server, a name of up to 1,020 bytes puts its temporary table on
// disk, which costs most of the time.
constexpr std::string_view kSubfolder =
    "CAST(SUBSTRING_INDEX(SUBSTRING(`relative_path`, CHAR_LENGTH(?) + 1), '/', 1) AS BINARY)";

std::string SelectBelow() {
  return "SELECT " + std::string(kSubfolder) +
         ", `updated_at` FROM `files` WHERE `deleted_at` IS NULL AND `storage_id` = ? AND " +
         std::string(kPathPrefixTest) + " AND LOCATE('/', `relative_path`, CHAR_LENGTH(?) + 1) > 0";
}

// What lies below one subfolder.
struct Below {
  std::uint64_t files = 0;
  std::optional<time::Time> newest;
};

bool Later(const time::Time& a, const time::Time& b) {
  return a.UnixSeconds() != b.UnixSeconds() ? a.UnixSeconds() > b.UnixSeconds() : a.Nanos() > b.Nanos();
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
  if (!FolderVisible(r, storage_id, query.path)) HandleError(errors::ErrDatabase, orm::ErrRecordNotFound());

  std::string text = SelectBelow();
  std::vector<sql::Value> params = {sql::Value(query.path), sql::Value(storage_id)};
  AddPathPrefixParams(params, query.path);
  params.emplace_back(query.path);
  if (query.after) {
    text += " AND " + std::string(kSubfolder) + " > CAST(? AS BINARY)";
    params.emplace_back(query.path);
    params.emplace_back(*query.after);
  }
  // Ordered as bytes, as the server orders binary strings.
  std::map<std::string, Below> below;
  const auto add = [&below](const std::vector<std::string>&, const std::vector<sql::Value>& row) {
    const std::string* name = row[0].If<std::string>();
    Below& folder = below[name ? *name : std::string()];
    ++folder.files;
    if (const time::Time* updated = row[1].If<time::Time>()) {
      if (!folder.newest || Later(*updated, *folder.newest)) folder.newest = *updated;
    }
  };
  sql::ResultSet out;
  HandleError(errors::ErrDatabase, pool_.ExecuteEach(text, params, add, out).error);

  std::vector<Folder> folders;
  // One folder beyond the page tells whether another page follows.
  const std::size_t wanted = query.limit ? static_cast<std::size_t>(*query.limit) + 1 : below.size();
  folders.reserve(std::min(wanted, below.size()));
  for (auto& [name, folder] : below) {
    if (folders.size() == wanted) break;
    Folder listed;
    listed.Name = name;
    listed.Path = query.path + name + "/";
    listed.Files = folder.files;
    if (folder.newest) listed.UpdatedAt = *folder.newest;
    folders.push_back(std::move(listed));
  }
  if (query.limit && folders.size() > *query.limit) {
    folders.pop_back();
    const std::string base = base_path_ + "/storages/" + std::to_string(storage.base.ID) + "/folders";
    w.Header().set("Link", "<" + NextFolderPageTarget(base, query, folders.back().Name) + ">; rel=\"next\"");
  }
  repository::JSONResp(w, folders, indent_);
}

}  // namespace velk::files
