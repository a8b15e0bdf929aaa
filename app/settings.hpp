#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  bool auth_users = false;                               ///< VELK_AUTH=users: the API needs a session or the token
  bool cookie_secure = false;                            ///< mark the session cookie Secure
  std::vector<std::string> trusted_proxies;              ///< addresses whose X-Forwarded-Proto is believed
  std::chrono::seconds session_idle{30 * 86400};         ///< a session unused this long ends
  std::optional<std::string> cache_dir;                  ///< where thumbnails are kept; unset: thumbnails are off
  std::uint64_t cache_max_mb = 1024;                     ///< the most the thumbnail cache holds, in MiB
  std::size_t media_workers = 1;  ///< decoder worker processes; ReadSettings defaults it to DefaultMediaWorkers
  bool watch = true;              ///< follow the storages' disks as they change
  std::chrono::seconds rescan_interval{3600};  ///< between rescans of unwatchable storages; 0: none
};

/// The decoder workers when VELK_MEDIA_WORKERS is unset: one fewer than `usable_cores`, at least one.
std::size_t DefaultMediaWorkers(std::size_t usable_cores);

/// Descriptors kept back from connections for files, the database pool and the process's own: VELK_DB_MAX_OPEN + 64.
std::size_t DescriptorReserve(const Settings& settings);

/// The connection limit when VELK_MAX_CONNECTIONS is unset: `descriptor_limit` less the reserve, at least 1.
std::size_t DefaultMaxConnections(const Settings& settings, std::uint64_t descriptor_limit);

/// Looks up one environment variable; nullptr when unset.
using Environment = std::function<const char*(const char*)>;

/// The settings, or an error whose message is the one line naming what is missing or malformed.
error::Result<Settings> ReadSettings(const Environment& env);

}  // namespace velk::app
