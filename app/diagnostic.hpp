#pragma once

#include "platform/http/handler.hpp"

#include <optional>
#include <string>

namespace velk::app {

/// GET /api/v1/test: the JSON text "wörks", so a client can see a request pass the whole road.
void HandlerFunc(http::ResponseWriter& w, http::Request& r);

/// The authentication hook. Without a token it admits every request; with one it requires
/// "Authorization: Bearer <token>" and otherwise raises an error answered 401.
class AuthFunc {
 public:
  explicit AuthFunc(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

  void operator()(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const;

  /// True when the request carries the bearer token (always true without a token).
  bool Admits(const http::Request& r) const;

 private:
  std::optional<std::string> token_;
};

}  // namespace velk::app
