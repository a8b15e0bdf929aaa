#include "files/module.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/folders.hpp"
#include "files/raw_file.hpp"
#include "files/records.hpp"
#include "files/repository.hpp"
#include "files/storages.hpp"
#include "files/sync.hpp"
#include "files/testdata.hpp"
#include "module/auth/bearer_auth.hpp"
#include "module/route/chain_route.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

error::Result<void> RegisterModule(module::Config& config, std::optional<std::string> api_token, StorageOptions storage,
                                   idempotency::KeyStore* keys) {
  orm::DB& db = *config.DB;
  error::Result<void> migration = db.AutoMigrate<File, Storage>();
  if (migration.ok()) migration = MigrateSyncTables(db);

  auto file_handlers =
      std::make_shared<FileHandlers>(db, config.BasePath, storage.roots, std::string(kStoragePath), config.Debug);
  file_handlers->UseIdempotencyKeys(keys);
  auto test_data = std::make_shared<TestData>(db, std::string(kStoragePath), config.Debug);
  const auth::BearerAuth auth(std::move(api_token));
  mux::Router& m = *config.Router;
  // The token check runs in the route's chain, before its method check, so it names only the methods the route
  // accepts: any other still gets 405.
  auto add = [&](std::string_view path, auto owner, auto handler, const auto& methods,
                 std::vector<http::Middleware> mids = {}) {
    std::vector<std::string> guarded = route::MethodNames(methods, true);
    if (!guarded.empty()) mids.push_back(auth.RequireFor(std::move(guarded)));
    route::ChainRoute(
        m, config.BasePath, path, route::MethodNames(methods),
        [owner, handler](http::ResponseWriter& w, http::Request& r) { ((*owner).*handler)(w, r); }, std::move(mids));
  };
  add("/files", file_handlers, &FileHandlers::filesIndex, FileHandlers::kFilesIndexMethods);
  add("/files/{fileID}", file_handlers, &FileHandlers::filesSingle, FileHandlers::kFilesSingleMethods);
  // First in the route's chain, so that its own replies (405 among them) are marked as stored content too.
  const http::Middleware mark_stored_content = [](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    MarkAsStoredContent(w);
    next(w, r);
  };
  add("/files/{fileID}/file", file_handlers, &FileHandlers::filesRaw, FileHandlers::kFilesRawMethods,
      {mark_stored_content});
  add("/mock/files", test_data, &TestData::mockFiles, TestData::kMockFilesMethods);

  sql::Pool* pool = storage.lock_pool;
  auto storages = std::make_shared<StorageHandlers>(db, config.BasePath, std::move(storage), config.Debug);
  storages->UseIdempotencyKeys(keys);
  add("/storages", storages, &StorageHandlers::storagesIndex, StorageHandlers::kStoragesIndexMethods);
  add("/storages/{storageID}", storages, &StorageHandlers::storagesSingle, StorageHandlers::kStoragesSingleMethods);
  add("/storages/{storageID}/scan", storages, &StorageHandlers::storagesScan, StorageHandlers::kStoragesScanMethods);
  // The folder view groups in SQL, which needs the pool itself; set-ups without one go without it.
  if (pool != nullptr) {
    auto folders = std::make_shared<FolderHandlers>(db, *pool, config.BasePath, config.Debug);
    add("/storages/{storageID}/folders", folders, &FolderHandlers::storagesFolders,
        FolderHandlers::kStoragesFoldersMethods);
  }
  return migration;
}

}  // namespace velk::files
