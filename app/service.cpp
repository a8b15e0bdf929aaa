#include "app/service.hpp"

#include <unistd.h>

#include "app/body_limit.hpp"
#include "app/cors.hpp"
#include "app/diagnostic.hpp"
#include "app/failure_guard.hpp"
#include "app/request_log.hpp"
#include "app/static_files.hpp"
#include "app/static_lookup_cache.hpp"
#include "files/module.hpp"
#include "files/watch_resync.hpp"
#include "module/errors/http_status_handler.hpp"
#include "module/route/chain_route.hpp"
#include "platform/io/event_loops.hpp"

namespace velk::app {

namespace {

constexpr std::string_view kBasePath = "/api/v1";

CorsPolicy PolicyFor(const Settings& settings) {
  CorsPolicy policy;
  policy.allowed_origins = {settings.frontend_origin};
  policy.allowed_methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (settings.api_token) policy.allowed_headers.push_back("Authorization");
  return policy;
}

}  // namespace

http::ServerOptions ServerOptionsFor(const Settings& settings, std::uint64_t descriptor_limit) {
  http::ServerOptions options;
  options.header_timeout = settings.header_timeout;
  options.body_timeout = settings.body_timeout;
  options.idle_timeout = settings.idle_timeout;
  options.write_timeout = settings.write_timeout;
  // The static step keeps a few files open on each event loop: they come out of the same descriptors.
  const std::uint64_t static_files = StaticLookupLimits{}.max_open_files * io::EventLoops::UsableCores();
  const std::uint64_t for_connections = descriptor_limit > static_files ? descriptor_limit - static_files : 0;
  options.max_connections = settings.max_connections.value_or(DefaultMaxConnections(settings, for_connections));
  return options;
}

error::Result<std::unique_ptr<Service>> Service::Make(const Settings& settings, orm::DB* db, sql::Pool* pool) {
  std::unique_ptr<Service> service(new Service(settings, db, pool));
  if (!service->registration_) return service->registration_.error();
  return service;
}

Service::Service(const Settings& settings, orm::DB* db, sql::Pool* pool)
    : pool_(pool),
      health_(pool),
      debug_log_(STDOUT_FILENO, "[debug] ", log::Logger::kDate | log::Logger::kTime | log::Logger::kShortFile) {
  auto cors = MakeCors(PolicyFor(settings));

  mux::Router& api = router_.PathPrefix(std::string(kBasePath));
  config_.Router = &api;
  config_.BasePath = std::string(kBasePath);
  config_.DB = db;
  config_.Debug = true;
  config_.Logger = &debug_log_;
  module::Conf = config_;

  if (pool != nullptr) keys_ = std::make_unique<idempotency::KeyStore>(*pool, settings.idempotency_key_lifetime);
  if (db != nullptr) {
    files::StorageOptions storage;
    storage.roots = files::StorageRoots(settings.storage_roots);
    storage.scan_max = settings.scan_max;
    storage.blocking = &blocking_;
    storage.lock_pool = pool;
    if (pool != nullptr) {
      files::WatchOptions watch;
      watch.enabled = settings.watch;
      watch.rescan_interval = settings.rescan_interval;
      watch.roots = storage.roots;
      // The copy shares the route's claims: a scan and the watcher's sync of one storage never run together.
      watcher_ = std::make_unique<files::StorageWatcher>(*db, *pool, files::SyncResync(*db, storage), std::move(watch));
      storage.changed = [watcher = watcher_.get()] { watcher->Poke(); };
    }
    registration_ = files::RegisterModule(config_, settings.api_token, std::move(storage), keys_.get());
  }
  if (keys_ != nullptr && registration_) registration_ = keys_->Migrate();
  if (watcher_ != nullptr && registration_) registration_ = watcher_->Migrate();
  if (watcher_ != nullptr && registration_) {
    health_.ReportWatching([watcher = watcher_.get()] { return watcher->States(); });
    metrics_.WatchStorages([watcher = watcher_.get()] { return watcher->Figures(); });
    // In the background: the first syncs run while the service already serves.
    watcher_->Start();
  }

  AuthFunc auth(settings.api_token);
  route::ChainRoute(api, kBasePath, "/test", "GET", HandlerFunc,
                    {[auth](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) { auth(w, r, next); }});
  // A load balancer probes without credentials; Prometheus sends the bearer token.
  route::ChainRoute(api, kBasePath, "/health", "GET",
                    [this](http::ResponseWriter& w, http::Request& r) { health_.ServeHTTP(w, r); }, {});
  route::ChainRoute(api, kBasePath, "/metrics", "GET",
                    [this](http::ResponseWriter& w, http::Request& r) { metrics_.ServeHTTP(w, r); },
                    {[auth](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) { auth(w, r, next); }});
  if (pool != nullptr) {
    metrics_.WatchPool(pool);
    pool->SetObserver(&metrics_);
  }

  front_door_.Append(metrics_.Middleware())
      .Append(MakeFailureGuard())
      .Append(MakeRequestLog())
      .Append(MakeStaticFiles("public"))
      .Append(errors::NewHTTPStatusHandler().AsMiddleware())
      .Append(std::move(cors))
      .Append(MakeBodyLimit())
      .AppendHandler([this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
}

Service::~Service() {
  if (pool_ != nullptr) pool_->SetObserver(nullptr);
}

}  // namespace velk::app
