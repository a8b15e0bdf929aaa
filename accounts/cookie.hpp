#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"

namespace velk::accounts {

/// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "velk_session";

/// The Set-Cookie value that hands `token` over for `max_age`: HttpOnly, SameSite=Strict, Path=/, and Secure
/// when `secure`.
std::string SessionCookie(std::string_view token, std::chrono::seconds max_age, bool secure);

/// The Set-Cookie value that removes the session cookie.
std::string ClearedSessionCookie(bool secure);

/// The value of the cookie `name` among the request's Cookie headers, or nullopt.
std::optional<std::string> CookieValue(const http::Request& r, std::string_view name);

/// The peer's address without its port ("127.0.0.1", "::1").
std::string PeerAddress(const http::Request& r);

/// True when the cookie must be Secure: `always`, or the request came from one of `trusted_proxies` (addresses)
/// saying "X-Forwarded-Proto: https".
bool WantsSecureCookie(const http::Request& r, bool always, const std::vector<std::string>& trusted_proxies);

}  // namespace velk::accounts
