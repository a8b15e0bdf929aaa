/*
 * Turns environment variables into one checked Settings value and works out the defaults that
 * depend on the machine. ReadSettings asks `env` for one variable after another and returns at the
 * first bad one, so a caller gets either complete settings or an error, not a half-filled struct.
 * Numbers go through ParseNumber, which writes its target only on success. The connection limit is
 * not worked out during the read: max_connections stays unset, and DefaultMaxConnections derives
 * it later from the descriptor limit and the finished settings.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/io/event_loops.hpp"

namespace velk::app {

namespace {

// Beside the database's connections: the files being served, the log, the listening socket, the event loops'
// own descriptors, and room for connections being answered 503 or closed.
constexpr std::size_t kReservedDescriptors = 64;
// Bounds both a configured limit and the derived default. The error text in ReadSettings spells
// the number out, so change the two together.
constexpr std::size_t kMostConnections = 10'000'000;
// The error text for VELK_MEDIA_WORKERS repeats this number as well.
constexpr std::size_t kMostMediaWorkers = 256;

// Accepts the text only when all of it is a decimal number within `min` and `max`, both included;
// otherwise `out` keeps its value. from_chars skips no leading space and takes no plus sign, so "
// 80" and "+80" are refused.
template <typename Int>
bool ParseNumber(std::string_view text, Int& out, Int min, Int max) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches a different input: "70000" for a 16-bit port overflows and sets `ec`, "80a"
  // stops before the "a" so `end` falls short, and "0" parses but lies below a minimum of 1.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

error::Result<Settings> ReadSettings(const Environment& env) {
  Settings settings;
  // These three have no default and must be set. An empty user or password is accepted; an empty
  // host is refused after the loop.
  for (auto [name, target] :
       {std::pair{"VELK_DB_HOST", &settings.db_host}, std::pair{"VELK_DB_USER", &settings.db_user},
        std::pair{"VELK_DB_PASSWORD", &settings.db_password}}) {
    const char* value = env(name);
    if (value == nullptr) return error::Error(std::string("missing setting ") + name + " (see README: Settings)");
    *target = value;
  }
  if (settings.db_host.empty()) return error::Error("empty setting VELK_DB_HOST");
  if (const char* port = env("VELK_DB_PORT"); port != nullptr && *port != '\0') {
    // The type is spelled out because the bounds are int literals, which would conflict with the
    // target's type if it were deduced.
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
    // Parsed into a plain number first, since from_chars cannot fill a chrono duration. Zero is a
    // valid grace here, unlike for the timeouts.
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
  if (const char* watch = env("VELK_WATCH"); watch != nullptr && *watch != '\0') {
    const std::string_view value(watch);
    if (value != "0" && value != "1") return error::Error(std::string("VELK_WATCH is not 1 or 0: ") + watch);
    settings.watch = value == "1";
  }
  if (const char* interval = env("VELK_RESCAN_INTERVAL"); interval != nullptr && *interval != '\0') {
    unsigned seconds = 0;
    if (!ParseNumber<unsigned>(interval, seconds, 0, 31536000))
      return error::Error(std::string("VELK_RESCAN_INTERVAL is not a number of seconds from 0 to 31536000: ") +
                          interval);
    settings.rescan_interval = std::chrono::seconds(seconds);
  }
  if (const char* lifetime = env("VELK_IDEMPOTENCY_KEY_LIFETIME"); lifetime != nullptr && *lifetime != '\0') {
    unsigned seconds = 0;
    if (!ParseNumber<unsigned>(lifetime, seconds, 1, 31536000))
      return error::Error(std::string("VELK_IDEMPOTENCY_KEY_LIFETIME is not a number of seconds from 1 to 31536000: ") +
                          lifetime);
    settings.idempotency_key_lifetime = std::chrono::seconds(seconds);
  }
  // The four connection timeouts share one range, and zero is refused for each.
  for (auto [name, target] :
       {std::pair{"VELK_HEADER_TIMEOUT", &settings.header_timeout},
        std::pair{"VELK_BODY_TIMEOUT", &settings.body_timeout}, std::pair{"VELK_IDLE_TIMEOUT", &settings.idle_timeout},
        std::pair{"VELK_WRITE_TIMEOUT", &settings.write_timeout}}) {
    if (const char* value = env(name); value != nullptr && *value != '\0') {
      unsigned seconds = 0;
      if (!ParseNumber<unsigned>(value, seconds, 1, 3600))
        return error::Error(std::string(name) + " is not a number of seconds from 1 to 3600: " + value);
      *target = std::chrono::seconds(seconds);
    }
  }
  if (const char* max = env("VELK_MAX_CONNECTIONS"); max != nullptr && *max != '\0') {
    // The optional is filled only after the check, so an unset variable leaves it empty and the
    // derived default applies.
    std::size_t connections = 0;
    if (!ParseNumber<std::size_t>(max, connections, 1, kMostConnections))
      return error::Error(std::string("VELK_MAX_CONNECTIONS is not a number from 1 to 10000000: ") + max);
    settings.max_connections = connections;
  }
  if (const char* auth = env("VELK_AUTH"); auth != nullptr && *auth != '\0') {
    // Any other value is an error, so a misspelt one stops the read instead of leaving
    // `auth_users` false.
    if (std::string_view(auth) != "users")
      return error::Error(std::string("VELK_AUTH is not \"users\" (or unset): ") + auth);
    settings.auth_users = true;
  }
  if (const char* secure = env("VELK_COOKIE_SECURE"); secure != nullptr && *secure != '\0') {
    if (std::string_view(secure) != "0" && std::string_view(secure) != "1")
      return error::Error(std::string("VELK_COOKIE_SECURE is not 0 or 1: ") + secure);
    settings.cookie_secure = std::string_view(secure) == "1";
  }
  if (const char* proxies = env("VELK_TRUSTED_PROXIES"); proxies != nullptr) {
    std::string_view rest = proxies;
    // Splits at commas, trims spaces and skips empty items: "a, ,b" yields "a" and "b".
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) settings.trusted_proxies.emplace_back(item);
      // Needed to end the loop: npos + 1 wraps to 0, so the last item would be taken again
      // forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* days = env("VELK_SESSION_IDLE_DAYS"); days != nullptr && *days != '\0') {
    unsigned count = 0;
    if (!ParseNumber<unsigned>(days, count, 1, 3650))
      return error::Error(std::string("VELK_SESSION_IDLE_DAYS is not a number of days from 1 to 3650: ") + days);
    // Days become seconds: 30 gives 2592000.
    settings.session_idle = std::chrono::seconds(std::int64_t{count} * 86400);
  }
  if (const char* dir = env("VELK_CACHE_DIR"); dir != nullptr && *dir != '\0') settings.cache_dir = dir;
  if (const char* max = env("VELK_CACHE_MAX_MB"); max != nullptr && *max != '\0') {
    if (!ParseNumber<std::uint64_t>(max, settings.cache_max_mb, 1, 16'777'216))
      return error::Error(std::string("VELK_CACHE_MAX_MB is not a number from 1 to 16777216: ") + max);
  }
  // Set before the variable is read, so a valid VELK_MEDIA_WORKERS replaces it.
  settings.media_workers = DefaultMediaWorkers(io::EventLoops::UsableCores());
  if (const char* workers = env("VELK_MEDIA_WORKERS"); workers != nullptr && *workers != '\0') {
    if (!ParseNumber<std::size_t>(workers, settings.media_workers, 1, kMostMediaWorkers))
      return error::Error(std::string("VELK_MEDIA_WORKERS is not a number from 1 to 256: ") + workers);
  }
  return settings;
}

// 8 cores give 7 workers; 1 or 0 give 1. Without the test, 0 - 1 would wrap to a huge unsigned
// count.
std::size_t DefaultMediaWorkers(std::size_t usable_cores) { return usable_cores > 1 ? usable_cores - 1 : 1; }

// With the default pool of 64 this is 128.
std::size_t DescriptorReserve(const Settings& settings) { return settings.db_max_open + kReservedDescriptors; }

// A descriptor limit of 1024 with the default pool leaves 1024 - 128 = 896 connections.
std::size_t DefaultMaxConnections(const Settings& settings, std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = DescriptorReserve(settings);
  // Must come before the subtraction, which is unsigned and would wrap for a limit below the
  // reserve.
  if (descriptor_limit <= reserve) return 1;
  // The minimum is taken in 64 bits before the cast, so a huge or unlimited descriptor limit ends
  // at kMostConnections.
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - reserve, kMostConnections));
}

}  // namespace velk::app
