#include "files/module.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/records.hpp"
#include "files/repository.hpp"
#include "files/storages.hpp"
#include "files/testdata.hpp"
#include "module/auth/bearer_auth.hpp"
#include "module/route/chain_route.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

Error RegisterModule(module::Config& config, std::optional<std::string> api_token, StorageOptions storage) {
  orm::DB& db = *config.DB;
  Error migration = db.AutoMigrate<File, Storage>();

  auto repository = std::make_shared<Repository>(db, config.BasePath);
  auto test_data = std::make_shared<TestData>(db, std::string(kStoragePath));
  auto bind = [](auto owner, auto member) {
    return [owner, member](http::ResponseWriter& w, http::Request& r) { ((*owner).*member)(w, r); };
  };
  // The write methods and the seeding route pass the token check; reads stay open. The check runs in the route's
  // chain, before its method check, so it names only the methods the route accepts: any other still gets 405.
  const auth::BearerAuth auth(std::move(api_token));
  auto writes_need_token = [auth](std::initializer_list<std::string_view> methods) -> http::Middleware {
    std::vector<std::string> guarded(methods.begin(), methods.end());
    return [auth, guarded](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
      if (std::find(guarded.begin(), guarded.end(), r.method) != guarded.end()) auth.Require(w, r);
      next(w, r);
    };
  };
  mux::Router& m = *config.Router;
  route::ChainRoute(m, config.BasePath, "/files", "GET POST PUT", bind(repository, &Repository::filesIndex),
                    {writes_need_token({"POST", "PUT"})});
  route::ChainRoute(m, config.BasePath, "/files/{fileID}", "GET PATCH DELETE",
                    bind(repository, &Repository::filesSingle), {writes_need_token({"PATCH", "DELETE"})});
  route::ChainRoute(m, config.BasePath, "/files/{fileID}/file", "GET HEAD", bind(repository, &Repository::filesRaw),
                    {});
  // Seeding writes rows, so it needs the token too.
  route::ChainRoute(m, config.BasePath, "/mock/files", "GET", bind(test_data, &TestData::mockFiles),
                    {writes_need_token({"GET"})});

  auto storages = std::make_shared<StorageRepository>(db, config.BasePath, std::move(storage));
  route::ChainRoute(m, config.BasePath, "/storages", "GET POST", bind(storages, &StorageRepository::storagesIndex),
                    {writes_need_token({"POST"})});
  route::ChainRoute(m, config.BasePath, "/storages/{storageID}", "GET PATCH DELETE",
                    bind(storages, &StorageRepository::storagesSingle), {writes_need_token({"PATCH", "DELETE"})});
  route::ChainRoute(m, config.BasePath, "/storages/{storageID}/scan", "POST",
                    bind(storages, &StorageRepository::storagesScan), {writes_need_token({"POST"})});
  return migration;
}

}  // namespace velk::files
