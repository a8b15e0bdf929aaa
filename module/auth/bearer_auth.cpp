#include "module/auth/bearer_auth.hpp"

#include <cstddef>
#include <string_view>

#include "module/errors/errors.hpp"
#include "platform/ascii/ascii.hpp"

namespace velk::auth {

namespace {

constexpr std::string_view kScheme = "bearer";

// Compares in time that depends only on the length of the secret, not on where the first difference lies.
bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

// The credentials after the "Bearer" scheme, or nullopt when the header names another scheme. The scheme name is
// case-insensitive and separated from the credentials by one or more blanks.
std::optional<std::string_view> BearerCredentials(std::string_view header) {
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (ascii::ToLower(header[i]) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = header.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

}  // namespace

bool BearerAuth::Admits(const http::Request& r) const {
  if (!token_) return true;
  const auto given = BearerCredentials(r.Header("Authorization"));
  // An empty credential never matches, so a configured empty token admits nobody rather than everybody.
  if (!given || given->empty()) return false;
  return ConstantTimeEquals(*given, *token_);
}

void BearerAuth::Require(http::ResponseWriter& w, const http::Request& r, std::source_location where) const {
  if (Admits(r)) return;
  w.Header().set("WWW-Authenticate", "Bearer");
  errors::RaiseStatus(401, std::string(kUnauthorized), where);
}

}  // namespace velk::auth
