#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::auth {

/// The message of the error raised for a request without the right bearer token.
inline constexpr std::string_view kUnauthorized = "missing or invalid bearer token";

/// The API token check: with a token, a request is admitted only with "Authorization: Bearer <token>"; without
/// one, every request is admitted.
class BearerAuth {
 public:
  /// A check for `token`; nullopt admits every request. An empty token admits none.
  explicit BearerAuth(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

  /// True when a token is configured.
  bool Enabled() const { return token_.has_value(); }

  /// True when the request carries the token (always true without a token). The token is compared in time that
  /// does not depend on where a wrong one differs.
  bool Admits(const http::Request& r) const;

  /// Returns when the request is admitted; otherwise sets "WWW-Authenticate: Bearer" on the reply and raises an
  /// errors::StatusError 401 located at the caller.
  void Require(http::ResponseWriter& w, const http::Request& r,
               std::source_location where = std::source_location::current()) const;

  /// A middleware that runs Require, located at `where`, for a request whose method is one of `methods`, and then
  /// the rest of the chain.
  http::Middleware RequireFor(std::vector<std::string> methods,
                              std::source_location where = std::source_location::current()) const;

 private:
  std::optional<std::string> token_;
};

}  // namespace velk::auth
