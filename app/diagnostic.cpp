#include "app/diagnostic.hpp"

#include "module/errors/errors.hpp"
#include "platform/json/json.hpp"

#include <cctype>
#include <source_location>
#include <string_view>

namespace velk::app {

namespace {

// Compares in time that depends only on the length of the secret, not on where the first
// difference lies.
bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

}  // namespace

void HandlerFunc(http::ResponseWriter& w, http::Request&) {
  const auto encoded = json::Encode(std::string_view("w\xC3\xB6rks"));
  if (encoded.error) return;
  w.Write(encoded.text);
}

bool AuthFunc::Admits(const http::Request& r) const {
  if (!token_) return true;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view header = r.Header("Authorization");
  if (header.size() < kScheme.size()) return false;
  // The scheme name is case-insensitive.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(kScheme[i])))
      return false;
  }
  return ConstantTimeEquals(header.substr(kScheme.size()), *token_);
}

void AuthFunc::operator()(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const {
  if (!Admits(r)) {
    w.Header().set("WWW-Authenticate", "Bearer");
    const auto here = std::source_location::current();
    throw errors::StatusError(Error("missing or invalid bearer token"), 401, {here.file_name(), here.line()});
  }
  next(w, r);
}

}  // namespace velk::app
