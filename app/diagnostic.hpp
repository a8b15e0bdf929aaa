#pragma once

#include <optional>
#include <string>

#include "module/auth/bearer_auth.hpp"
#include "platform/http/handler.hpp"

namespace velk::app {

/// GET /api/v1/test: the JSON text "wörks", so a client can see a request pass the whole road.
void HandlerFunc(http::ResponseWriter& w, http::Request& r);

/// The authentication hook. Without a token it admits every request; with one it requires
/// "Authorization: Bearer <token>" and otherwise raises an error answered 401.
class AuthFunc {
 public:
  /// A hook for `token`; nullopt admits every request.
  explicit AuthFunc(std::optional<std::string> token = std::nullopt) : auth_(std::move(token)) {}

  /// Calls `next` when the request is admitted; otherwise raises the 401 error of auth::BearerAuth::Require.
  void operator()(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const;

  /// True when the request carries the bearer token (always true without a token).
  bool Admits(const http::Request& r) const { return auth_.Admits(r); }

 private:
  auth::BearerAuth auth_;
};

}  // namespace velk::app
