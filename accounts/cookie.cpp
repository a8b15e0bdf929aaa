/*
 * Builds the session cookie, finds cookies in requests, and works out whether a request came over
 * HTTPS. WantsSecureCookie relies on PeerAddress to strip the port, so that the peer can be
 * compared with the configured proxy addresses.
 */
#include "accounts/cookie.hpp"

#include <algorithm>

#include "platform/ascii/ascii.hpp"

namespace velk::accounts {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string SessionCookie(std::string_view token, std::chrono::seconds max_age, bool secure) {
  std::string cookie(kSessionCookie);
  cookie += '=';
  cookie += token;
  cookie += "; Max-Age=" + std::to_string(max_age.count()) + "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

// An empty value with Max-Age=0 makes the browser drop the cookie. Going through SessionCookie
// keeps name and path the same, without which the browser would treat it as a different cookie.
std::string ClearedSessionCookie(bool secure) { return SessionCookie("", std::chrono::seconds(0), secure); }

std::optional<std::string> CookieValue(const http::Request& r, std::string_view name) {
  // A request may carry several Cookie headers; they are searched in order and the first match
  // wins, even when its value is empty, so callers test for that.
  const auto [first, last] = r.headers.equal_range("Cookie");
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = Trimmed(rest.substr(0, semi));
      const std::size_t eq = pair.find('=');
      // Only the first '=' splits the pair, so a value may contain more of them.
      if (eq != std::string_view::npos && Trimmed(pair.substr(0, eq)) == name)
        return std::string(Trimmed(pair.substr(eq + 1)));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string PeerAddress(const http::Request& r) {
  std::string_view address = r.remote_address;
  // Bracketed IPv6: in "[::1]:8080" the bracket closes at index 4, so three characters from index
  // 1 give "::1".
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    return std::string(address.substr(1, close == std::string_view::npos ? address.npos : close - 1));
  }
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) return std::string(address.substr(0, colon));
  return std::string(address);
}

bool WantsSecureCookie(const http::Request& r, bool always, const std::vector<std::string>& trusted_proxies) {
  if (always) return true;
  const std::string peer = PeerAddress(r);
  // Plain text comparison: an entry must be written just as PeerAddress returns it, without port
  // or brackets, and ranges do not match.
  if (std::find(trusted_proxies.begin(), trusted_proxies.end(), peer) == trusted_proxies.end()) return false;
  return ascii::ToLower(Trimmed(r.Header("X-Forwarded-Proto"))) == "https";
}

}  // namespace velk::accounts
