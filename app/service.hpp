#pragma once

#include <cstdint>
#include <memory>

#include "app/health.hpp"
#include "app/metrics.hpp"
#include "app/settings.hpp"
#include "files/storage_watcher.hpp"
#include "media/decoder.hpp"
#include "media/module.hpp"
#include "module/config.hpp"
#include "module/idempotency/key_store.hpp"
#include "platform/chain/chain.hpp"
#include "platform/error/result.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/io/blocking_pool.hpp"
#include "platform/log/log.hpp"
#include "platform/mux/router.hpp"

namespace velk::orm {
class DB;
}
namespace velk::accounts {
class Accounts;
}

namespace velk::app {

/// The server's time and connection limits from the settings; `descriptor_limit` (RLIMIT_NOFILE) decides the
/// connection limit when VELK_MAX_CONNECTIONS is unset. The observer is left unset.
http::ServerOptions ServerOptionsFor(const Settings& settings, std::uint64_t descriptor_limit);

/// Everything start-up wires together before serving: the routers, the module configuration and the
/// front-door chain. Built once, then only read by the connection threads.
class Service {
 public:
  /// Registers the modules and routes and assembles the front door. With `db` null the files module
  /// is left out (the front door alone, for tests). Fails with the migration's error when the schema could not be
  /// migrated. `pool`, the one under `db`, is what the health probe pings and the metrics watch. `decoder` reads
  /// media facts and makes thumbnails (none: facts stay pending, thumbnails are not available); it must outlive the
  /// service.
  static error::Result<std::unique_ptr<Service>> Make(const Settings& settings, orm::DB* db, sql::Pool* pool = nullptr,
                                                      media::Decoder* decoder = nullptr);
  /// Leaves the pool without an observer.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Serves one request through the front door.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const { front_door_.ServeHTTP(w, r); }
  /// The configuration handed to the modules.
  const module::Config& ModuleConfig() const { return config_; }
  /// The root router, for listing the routes.
  const mux::Router& Router() const { return router_; }
  /// The readiness probe.
  app::Health& Health() { return health_; }
  /// The metrics; also the server's and the pool's observer.
  app::Metrics& Metrics() { return metrics_; }
  /// The media module; none without a database.
  media::MediaModule* Media() { return media_.get(); }
  /// The storage watcher; null without a database.
  files::StorageWatcher* Watcher() { return watcher_.get(); }
  /// Stops watching the storages and gives their leases up: call before the pool closes.
  void StopWatching() {
    if (watcher_) watcher_->Stop();
  }

 private:
  Service(const Settings& settings, orm::DB* db, sql::Pool* pool, media::Decoder* decoder);

  error::Result<void> registration_;  // the files module's migration, handed on by Make
  sql::Pool* pool_;
  std::unique_ptr<idempotency::KeyStore> keys_;   // before the routes that refer to it
  std::unique_ptr<accounts::Accounts> accounts_;  // likewise
  io::BlockingPool blocking_;  // disk walks, off the event loops; outlives the routes that hand work to it
  app::Metrics metrics_;
  app::Health health_;
  mux::Router router_;
  log::Logger debug_log_;
  module::Config config_;
  chain::Chain front_door_;
  std::unique_ptr<media::MediaModule> media_;
  // Last: it stops, with its syncs, before the media module and the rest it uses go.
  std::unique_ptr<files::StorageWatcher> watcher_;
};

}  // namespace velk::app
