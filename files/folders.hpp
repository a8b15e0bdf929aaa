#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"
#include "platform/record/record.hpp"
#include "platform/time/time.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::files {

/// One subfolder of a storage's folder, with what lies below it.
struct Folder {
  std::string Path;      ///< from the storage's top, ending in "/"
  std::string Name;      ///< its last segment
  std::uint64_t Files;   ///< live records below it, at any depth
  time::Time UpdatedAt;  ///< the newest UpdatedAt among them

  static constexpr std::string_view kTypeName = "Folder";
  static constexpr auto Describe() {
    using record::Field;
    return record::Fields(Field("Path", &Folder::Path), Field("Name", &Folder::Name), Field("Files", &Folder::Files),
                          Field("UpdatedAt", &Folder::UpdatedAt));
  }
};

/// The folder view of a storage's records, read from the database on each request.
class FolderHandlers {
 public:
  /// Handlers on `db` and the pool under it (for the one grouping statement the mapper cannot express);
  /// `base_path` ("/api/v1") prefixes the next page's target. JSON replies are indented when `indent`.
  FolderHandlers(orm::DB& db, sql::Pool& pool, std::string base_path, bool indent = false)
      : db_(db), pool_(pool), base_path_(std::move(base_path)), indent_(indent) {}

  /// "/storages/{storageID}/folders": GET lists the direct subfolders of the folder `path=` names.
  void storagesFolders(http::ResponseWriter& w, http::Request& r) const;

  /// The methods of "/storages/{storageID}/folders".
  static const std::array<route::Method<FolderHandlers>, 1> kStoragesFoldersMethods;

 private:
  // GET: the subfolders, sorted by name in byte order, paged by limit/after.
  void ListFolders(http::ResponseWriter& w, http::Request& r) const;

  orm::DB& db_;
  sql::Pool& pool_;
  std::string base_path_;
  bool indent_;
};

}  // namespace velk::files
