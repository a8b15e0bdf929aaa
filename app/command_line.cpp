/*
 * Turns the arguments after the program name into a decision for the caller: serve, or print a
 * text and leave with a status. Nothing here writes to a stream or exits, so the outcome can be
 * examined before it is printed. The help text is assembled on each call from one constant table,
 * and an argument that is not understood is made printable before it is quoted in the error.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::app {

namespace {

struct SettingHelp {
  std::string_view name;
  std::string_view meaning;
  std::string_view fallback;
};

// Rows print in this order. The extent is explicit: a row too many does not compile, but a row too
// few leaves an empty one that would still print as a blank name with "(default: )". The fallbacks
// are display text only, so a default changed where settings are read must be changed here too.
constexpr std::array<SettingHelp, 26> kSettings = {{
    {"VELK_DB_HOST", "database host name, resolved once at start-up", "required"},
    {"VELK_DB_USER", "database user name", "required"},
    {"VELK_DB_PASSWORD", "database password (never logged or shown)", "required (may be set empty)"},
    {"VELK_DB_PORT", "database port, used when the resolved address carries none", "3306"},
    {"VELK_DB_MAX_OPEN", "most open database connections at once", "64"},
    {"VELK_DB_TIMEOUT", "seconds a database connect, read or write may take (1 to 3600)", "10"},
    {"VELK_FRONTEND_ORIGIN", "the browser front end's origin for CORS", "http://localhost:4200"},
    {"VELK_API_TOKEN", "bearer token for the write methods and the metrics", "unset: every request is admitted"},
    {"VELK_SHUTDOWN_GRACE", "seconds requests in flight may take to finish after SIGTERM/SIGINT", "10"},
    {"VELK_STORAGE_ROOTS", ":-separated directories inside which storages may be created",
     "unset: creating storages is refused"},
    {"VELK_SCAN_MAX", "most files one directory scan catalogues", "100000"},
    {"VELK_WATCH", "1: watch the storages and catalogue changes as they happen; 0: only scans do", "1"},
    {"VELK_RESCAN_INTERVAL", "seconds between rescans of a storage that cannot be watched (0: none)", "3600"},
    {"VELK_IDEMPOTENCY_KEY_LIFETIME", "seconds a create's reply is kept under its Idempotency-Key", "86400"},
    {"VELK_HEADER_TIMEOUT", "seconds a request head may take from its first byte (then 408)", "20"},
    {"VELK_BODY_TIMEOUT", "seconds a request body may pause between bytes (then 408)", "60"},
    {"VELK_IDLE_TIMEOUT", "seconds a connection may wait for its next request", "75"},
    {"VELK_WRITE_TIMEOUT", "seconds a client may read nothing of a reply before it is cut off", "60"},
    {"VELK_MAX_CONNECTIONS", "most client connections at once: then idle ones close, new ones get 503",
     "descriptor limit - VELK_DB_MAX_OPEN - 64"},
    {"VELK_AUTH", "\"users\": every API route but health needs a session or the API token", "unset: as before"},
    {"VELK_COOKIE_SECURE", "1: mark the session cookie Secure", "0"},
    {"VELK_TRUSTED_PROXIES", ",-separated proxy addresses whose X-Forwarded-Proto: https marks the cookie Secure",
     "none"},
    {"VELK_SESSION_IDLE_DAYS", "days a session may go unused before it ends (1 to 3650)", "30"},
    {"VELK_CACHE_DIR", "directory of the thumbnail cache (created when missing)", "unset: thumbnails are off"},
    {"VELK_CACHE_MAX_MB", "most MiB the thumbnail cache holds; the least recently used go first", "1024"},
    {"VELK_MEDIA_WORKERS", "decoder worker processes (1 to 256)", "usable cores - 1, at least 1"},
}};

// The error stays one line whatever the argument holds.
std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, bytes from 0x80 up stay above the control range and pass through unchanged,
  // so UTF-8 names remain readable; a signed char would turn them negative and index kHex out of
  // range.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High digit first: a newline, 0x0a, gives 0 and then 10, so it prints as \x0a.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string SettingsHelp() {
  std::size_t name_width = 0;
  // A first pass finds the longest name, so the meanings line up in one column whatever rows are
  // added.
  for (const auto& setting : kSettings) name_width = std::max(name_width, setting.name.size());
  std::string text;
  for (const auto& setting : kSettings) {
    text += "  ";
    text += setting.name;
    // The subtraction cannot wrap, since name_width is at least each name's size. With the longest
    // name at 29 characters, VELK_DB_HOST (12) gets 29 + 2 - 12 = 19 blanks and the longest itself
    // gets 2.
    text.append(name_width + 2 - setting.name.size(), ' ');
    text += setting.meaning;
    text += " (default: ";
    text += setting.fallback;
    text += ")\n";
  }
  return text;
}

std::optional<CommandLineOutcome> ReadCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // Both options count only when they stand alone; with anything after them they fall through to
  // the error below. VELK_VERSION must be a string literal, as it is joined to its neighbours at
  // compile time.
  if (args.size() == 1 && args[0] == "--version") return CommandLineOutcome{"velk " VELK_VERSION "\n", "", 0};
  if (args.size() == 1 && args[0] == "--help") {
    std::string text =
        "Usage: velk [--version | --help]\n"
        "       velk user add NAME --role admin|viewer [--storages 1,3] | list | passwd NAME | remove NAME\n"
        "Serves the media catalogue on port 3000, with the static front end from ./public.\n"
        "Settings come from the environment:\n";
    text += SettingsHelp();
    return CommandLineOutcome{std::move(text), "", 0};
  }
  const bool first_known = args[0] == "--version" || args[0] == "--help";
  // A known first option here means at least two arguments, because the single ones have returned
  // above, so args[1] exists. "--help x" and "x --help" both name x.
  const std::string& bad = first_known ? args[1] : args[0];
  return CommandLineOutcome{"", "velk: unexpected argument \"" + Printable(bad) + "\" (see velk --help)\n", 2};
}

}  // namespace velk::app
