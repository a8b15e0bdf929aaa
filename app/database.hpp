#pragma once

#include <memory>
#include <string>
#include <variant>

#include "app/settings.hpp"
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

/// The first address of `host` in the resolver's order, as text; or the failure's text.
struct Resolved {
  std::string address;
  std::string failure;  ///< set when the name did not resolve
  bool no_address = false;
};
Resolved ResolveHost(const std::string& host);

/// Waits 250 ms, sets up and pings one server connection at `address`. Logs "Apparently connected" or the
/// failure's text on the standard log; returns no database on failure.
std::unique_ptr<Database> connectDB(const std::string& address, const Settings& settings,
                                    const std::string& database_name = "velk");

/// Resolves the database host and connects to its first address; logs why and returns no database when either
/// step fails.
std::unique_ptr<Database> OpenDatabase(const Settings& settings, const std::string& database_name = "velk");

}  // namespace velk::app
