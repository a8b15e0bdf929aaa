#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velk::accounts {

/// How accounts are set up, from the settings.
struct Options {
  bool enabled = false;                           ///< VELK_AUTH=users
  std::optional<std::string> api_token;           ///< VELK_API_TOKEN: the machine credential, with admin rights
  bool cookie_secure = false;                     ///< VELK_COOKIE_SECURE
  std::vector<std::string> trusted_proxies;       ///< VELK_TRUSTED_PROXIES: addresses believed about X-Forwarded-Proto
  std::chrono::seconds session_idle{30 * 86400};  ///< VELK_SESSION_IDLE_DAYS
};

}  // namespace velk::accounts
