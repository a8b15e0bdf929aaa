#include "app/settings.hpp"

#include <charconv>
#include <string_view>

namespace velk::app {

namespace {

template <typename Int>
bool ParseNumber(std::string_view text, Int& out, Int min, Int max) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

error::Result<Settings> ReadSettings(const Environment& env) {
  Settings settings;
  for (auto [name, target] :
       {std::pair{"VELK_DB_HOST", &settings.db_host}, std::pair{"VELK_DB_USER", &settings.db_user},
        std::pair{"VELK_DB_PASSWORD", &settings.db_password}}) {
    const char* value = env(name);
    if (value == nullptr) return error::Error(std::string("missing setting ") + name + " (see README: Settings)");
    *target = value;
  }
  if (settings.db_host.empty()) return error::Error("empty setting VELK_DB_HOST");
  if (const char* port = env("VELK_DB_PORT"); port != nullptr && *port != '\0') {
    if (!ParseNumber<std::uint16_t>(port, settings.db_port, 1, 65535))
      return error::Error(std::string("VELK_DB_PORT is not a port number: ") + port);
  }
  if (const char* max_open = env("VELK_DB_MAX_OPEN"); max_open != nullptr && *max_open != '\0') {
    if (!ParseNumber<std::size_t>(max_open, settings.db_max_open, 1, 10000))
      return error::Error(std::string("VELK_DB_MAX_OPEN is not a number from 1 to 10000: ") + max_open);
  }
  if (const char* origin = env("VELK_FRONTEND_ORIGIN"); origin != nullptr && *origin != '\0')
    settings.frontend_origin = origin;
  if (const char* grace = env("VELK_SHUTDOWN_GRACE"); grace != nullptr && *grace != '\0') {
    unsigned seconds = 0;
    if (!ParseNumber<unsigned>(grace, seconds, 0, 3600))
      return error::Error(std::string("VELK_SHUTDOWN_GRACE is not a number of seconds from 0 to 3600: ") + grace);
    settings.shutdown_grace = std::chrono::seconds(seconds);
  }
  if (const char* timeout = env("VELK_DB_TIMEOUT"); timeout != nullptr && *timeout != '\0') {
    unsigned seconds = 0;
    if (!ParseNumber<unsigned>(timeout, seconds, 1, 3600))
      return error::Error(std::string("VELK_DB_TIMEOUT is not a number of seconds from 1 to 3600: ") + timeout);
    settings.db_timeout = std::chrono::seconds(seconds);
  }
  if (const char* token = env("VELK_API_TOKEN"); token != nullptr && *token != '\0') settings.api_token = token;
  if (const char* roots = env("VELK_STORAGE_ROOTS"); roots != nullptr) settings.storage_roots = roots;
  if (const char* scan_max = env("VELK_SCAN_MAX"); scan_max != nullptr && *scan_max != '\0') {
    if (!ParseNumber<std::size_t>(scan_max, settings.scan_max, 1, 100000000))
      return error::Error(std::string("VELK_SCAN_MAX is not a number from 1 to 100000000: ") + scan_max);
  }
  return settings;
}

}  // namespace velk::app
