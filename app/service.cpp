/*
 * Wires the service together: it builds the optional parts from the settings, registers their
 * routes under one base path and chains the steps each request passes. Which parts exist depends
 * on the database handle and the pool: media and the watcher need both, idempotency keys and
 * accounts the pool, the files module the handle. The constructor runs the migrations in sequence
 * and keeps the outcome in registration_, which Make turns into its result. Background work starts
 * only after the migrations it depends on have succeeded.
 */
#include "app/service.hpp"

#include <unistd.h>

#include "accounts/accounts.hpp"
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

// Lets browsers call from the one configured frontend origin. The extra request headers are
// allowed only when the setting that uses them is on: the bearer token's for an API token, the
// other for accounts.
CorsPolicy PolicyFor(const Settings& settings) {
  CorsPolicy policy;
  policy.allowed_origins = {settings.frontend_origin};
  policy.allowed_methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (settings.api_token) policy.allowed_headers.push_back("Authorization");
  if (settings.auth_users) policy.allowed_headers.push_back("X-Requested-With");
  return policy;
}

// Stands in for the access step when there are no accounts, so the chain is built the same way in
// both cases.
void PassThrough(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) { next(w, r); }

}  // namespace

http::ServerOptions ServerOptionsFor(const Settings& settings, std::uint64_t descriptor_limit) {
  http::ServerOptions options;
  options.header_timeout = settings.header_timeout;
  options.body_timeout = settings.body_timeout;
  options.idle_timeout = settings.idle_timeout;
  options.write_timeout = settings.write_timeout;
  // The static step keeps a few files open on each event loop: they come out of the same descriptors.
  const std::uint64_t static_files = StaticLookupLimits{}.max_open_files * io::EventLoops::UsableCores();
  // The values are unsigned, so the subtraction must stop at 0: a limit of 1024 with 64 static
  // files leaves 960, while a limit of 32 leaves 0 and not a huge wrapped number.
  const std::uint64_t for_connections = descriptor_limit > static_files ? descriptor_limit - static_files : 0;
  // A configured maximum wins; the number derived from the descriptors is just the default.
  options.max_connections = settings.max_connections.value_or(DefaultMaxConnections(settings, for_connections));
  return options;
}

// A constructor can't return an error, so it leaves one in registration_ and this checks it. On
// failure the half-wired service is destroyed here, which also detaches its metrics from the pool.
error::Result<std::unique_ptr<Service>> Service::Make(const Settings& settings, orm::DB* db, sql::Pool* pool,
                                                      media::Decoder* decoder) {
  std::unique_ptr<Service> service(new Service(settings, db, pool, decoder));
  if (!service->registration_) return service->registration_.error();
  return service;
}

Service::Service(const Settings& settings, orm::DB* db, sql::Pool* pool, media::Decoder* decoder)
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
  // Assigned after the fields above are set, so code that reads module::Conf finds them filled in.
  module::Conf = config_;

  if (pool != nullptr) keys_ = std::make_unique<idempotency::KeyStore>(*pool, settings.idempotency_key_lifetime);
  // With accounts on, the access step decides who may write; the routes' own token checks stand aside.
  const std::optional<std::string> route_token = settings.auth_users ? std::nullopt : settings.api_token;
  files::StorageOptions storage;
  storage.roots = files::StorageRoots(settings.storage_roots);
  storage.scan_max = settings.scan_max;
  storage.blocking = &blocking_;
  storage.lock_pool = pool;
  if (db != nullptr && pool != nullptr) {
    media::MediaOptions options;
    options.roots = media::FileRoots{storage.roots, std::string(files::kStoragePath)};
    options.cache_dir = settings.cache_dir;
    // Megabytes to bytes: 512 becomes 536,870,912.
    options.cache_max_bytes = settings.cache_max_mb << 20;
    options.decoder = decoder;
    options.gather_threads = settings.media_workers;
    options.observer = &metrics_;
    media_ = std::make_unique<media::MediaModule>(*db, *pool, std::move(options));
    // Holds a plain pointer, so media_ must live as long as anything that may still call this
    // hook. The watcher's and the accounts' closures below rely on the same rule.
    storage.records_changed = [media = media_.get()](std::vector<std::uint64_t> ids) { media->RecordsChanged(ids); };
    storage.listing_extension = &media_->Listing();
    files::WatchOptions watch;
    watch.enabled = settings.watch;
    watch.rescan_interval = settings.rescan_interval;
    watch.roots = storage.roots;
    // The copy shares the route's claims (a scan and the watcher's sync of one storage never run together) and tells
    // the media facts of what its syncs change.
    watcher_ = std::make_unique<files::StorageWatcher>(*db, *pool, files::SyncResync(*db, storage), std::move(watch));
    // Set only after the watcher got its copy of the options, so the watcher's own syncs carry no
    // such hook and do not poke it again. It must also come before the options are moved into the
    // files module.
    storage.changed = [watcher = watcher_.get()] { watcher->Poke(); };
  }
  if (db != nullptr) registration_ = files::RegisterModule(config_, route_token, std::move(storage), keys_.get());
  // From here on a step runs only if registration_ holds no error, so the first failure is the one
  // Make reports and later migrations are skipped.
  if (keys_ != nullptr && registration_) registration_ = keys_->Migrate();
  if (media_ != nullptr) {
    media::RegisterModule(config_, route_token, *media_, pool);
    if (registration_) registration_ = media_->Migrate();
    // Started after its migration, since its work relies on the tables being in place.
    if (registration_) media_->Start();
  }
  if (watcher_ != nullptr && registration_) registration_ = watcher_->Migrate();
  if (watcher_ != nullptr && registration_) {
    health_.ReportWatching([watcher = watcher_.get()] { return watcher->States(); });
    metrics_.WatchStorages([watcher = watcher_.get()] { return watcher->Figures(); });
    // In the background: the first syncs run while the service already serves.
    watcher_->Start();
  }
  if (pool != nullptr) {
    accounts_ = std::make_unique<accounts::Accounts>(
        *pool, accounts::Options{settings.auth_users, settings.api_token, settings.cookie_secure,
                                 settings.trusted_proxies, settings.session_idle});
    // Routes are registered whatever registration_ holds; that does no harm, as Make discards the
    // service on an error.
    accounts_->RegisterRoutes(config_, router_, "public/index.html");
    if (registration_) registration_ = accounts_->Migrate();
  }

  // Built from route_token, which is empty when accounts are on: the access step in the front door
  // then decides for these routes too.
  AuthFunc auth(route_token);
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
    // The pool is not owned here but now points into this object; the destructor takes the pointer
    // back.
    pool->SetObserver(&metrics_);
  }

  // The order matters. Metrics come first so that they time the whole chain and count failures
  // too. The request log precedes the static files, so those are logged as well, and the access
  // step stands directly before the router, so no route is reached without passing it.
  front_door_.Append(metrics_.Middleware())
      .Append(MakeFailureGuard())
      .Append(MakeRequestLog())
      .Append(MakeStaticFiles("public"))
      .Append(errors::NewHTTPStatusHandler().AsMiddleware())
      .Append(std::move(cors))
      .Append(MakeBodyLimit())
      .Append(accounts_ != nullptr ? accounts_->AccessStep() : http::Middleware(PassThrough))
      .AppendHandler([this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
}

Service::~Service() {
  // The body runs before the members are destroyed, so the pool lets go of metrics_ while it still
  // exists. The pool must therefore outlive the service.
  if (pool_ != nullptr) pool_->SetObserver(nullptr);
}

}  // namespace velk::app
