#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "platform/error/result.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::app {

/// The service's one database connection: a pool of server connections and the mapper over it.
class Database {
 public:
  Database(sql::Options options, sql::PoolOptions limits) : pool_(std::move(options), limits), mapper_(pool_) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sql::Pool& Pool() { return pool_; }
  orm::DB& Mapper() { return mapper_; }

 private:
  sql::Pool pool_;
  orm::DB mapper_;
};

/// The IPv4 and IPv6 addresses of `host` as text, in the resolver's order (none when it gives no such address); or
/// why the name did not resolve.
error::Result<std::vector<std::string>> ResolveHost(const std::string& host);

/// The connection settings for the server at `address` (a resolved address of VELK_DB_HOST) and `database_name`.
sql::Options ConnectionOptions(const std::string& address, const Settings& settings, const std::string& database_name);

/// Waits 250 ms, sets up and pings one server connection at `address`. Logs "Apparently connected" or the
/// failure's text on the standard log; fails with that text.
error::Result<std::unique_ptr<Database>> connectDB(const std::string& address, const Settings& settings,
                                                   const std::string& database_name = "velk");

/// Resolves the database host and connects to its first address; when either step fails, logs why on the standard
/// log and fails with that line.
error::Result<std::unique_ptr<Database>> OpenDatabase(const Settings& settings,
                                                      const std::string& database_name = "velk");

}  // namespace velk::app
