#include "files/module.hpp"

#include "files/records.hpp"
#include "files/repository.hpp"
#include "files/testdata.hpp"
#include "module/route/chain_route.hpp"
#include "platform/orm/db.hpp"

#include <memory>

namespace velk::files {

Error RegisterModule(module::Config& config, std::optional<std::string> api_token) {
  orm::DB& db = *config.DB;
  (void)api_token;
  Error migration = db.AutoMigrate<File, Storage>();

  auto repository = std::make_shared<Repository>(db);
  auto test_data = std::make_shared<TestData>(db, std::string(kStoragePath));
  auto bind = [](auto owner, auto member) {
    return [owner, member](http::ResponseWriter& w, http::Request& r) { ((*owner).*member)(w, r); };
  };
  mux::Router& m = *config.Router;
  route::ChainRoute(m, config.BasePath, "/files", "GET POST PUT", bind(repository, &Repository::filesIndex), {});
  route::ChainRoute(m, config.BasePath, "/files/{fileID}", "GET PATCH DELETE",
                    bind(repository, &Repository::filesSingle), {});
  route::ChainRoute(m, config.BasePath, "/files/{fileID}/file", "GET", bind(repository, &Repository::filesRaw), {});
  route::ChainRoute(m, config.BasePath, "/mock/files", "GET", bind(test_data, &TestData::mockFiles), {});
  return migration;
}

}  // namespace velk::files
