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
  std::optional<std::string> api_token;     ///< unset: every request is admitted
  std::string storage_roots;                ///< ":"-separated; empty: storages cannot be made through the API
  std::size_t scan_max = 100000;            ///< the most files one directory scan catalogues
  std::chrono::seconds shutdown_grace{10};  ///< how long requests in flight may take to finish after SIGTERM/SIGINT
  std::chrono::seconds db_timeout{10};      ///< how long a database connect, read or write may take
};

/// Looks up one environment variable; nullptr when unset.
using Environment = std::function<const char*(const char*)>;

/// The settings, or an error whose message is the one line naming what is missing or malformed.
error::Result<Settings> ReadSettings(const Environment& env);

}  // namespace velk::app
