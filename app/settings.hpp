#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error/result.hpp"

namespace velk::app {

/// The service's settings, read from the environment once at start-up.
struct Settings {
  std::string db_host;
  std::string db_user;
  std::string db_password;
  std::uint16_t db_port = 3306;
  std::size_t db_max_open = 64;
  std::string frontend_origin = "http://localhost:4200";
  std::optional<std::string> api_token;        ///< unset: every request is admitted
  std::string storage_roots;                   ///< ":"-separated; empty: storages cannot be made through the API
  std::size_t scan_max = 100000;               ///< the most files one directory scan catalogues
  std::chrono::seconds shutdown_grace{10};     ///< how long requests in flight may take to finish after SIGTERM/SIGINT
  std::chrono::seconds header_timeout{20};     ///< a request head not whole this long after its first byte gets 408
  std::chrono::seconds body_timeout{60};       ///< a request body that pauses longer than this gets 408
  std::chrono::seconds idle_timeout{75};       ///< a connection that waits longer than this for a request is closed
  std::chrono::seconds write_timeout{60};      ///< a reply whose client reads nothing for this long is cut off
  std::optional<std::size_t> max_connections;  ///< unset: DefaultMaxConnections of the descriptor limit
  std::chrono::seconds idempotency_key_lifetime{86400};  ///< how long a create's reply is kept under its key
  std::chrono::seconds db_timeout{10};                   ///< how long a database connect, read or write may take
  bool watch = true;                                     ///< follow the storages' disks as they change
  std::chrono::seconds rescan_interval{3600};            ///< between rescans of unwatchable storages; 0: none
};

/// Descriptors kept back from connections for files, the database pool and the process's own: VELK_DB_MAX_OPEN + 64.
std::size_t DescriptorReserve(const Settings& settings);

/// The connection limit when VELK_MAX_CONNECTIONS is unset: `descriptor_limit` less the reserve, at least 1.
std::size_t DefaultMaxConnections(const Settings& settings, std::uint64_t descriptor_limit);

/// Looks up one environment variable; nullptr when unset.
using Environment = std::function<const char*(const char*)>;

/// The settings, or an error whose message is the one line naming what is missing or malformed.
error::Result<Settings> ReadSettings(const Environment& env);

}  // namespace velk::app
