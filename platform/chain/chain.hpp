#pragma once

#include <vector>

#include "platform/http/handler.hpp"

namespace velk::chain {

/// An ordered list of middlewares, fixed once built; itself usable as a handler.
/// Serving wraps the given writer in a fresh RecordingResponse for the pass.
class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<http::Middleware> members) : members_(std::move(members)) {}

  /// Appends a middleware.
  Chain& Append(http::Middleware middleware);
  /// Appends a plain handler as a member that runs it and then calls next.
  Chain& AppendHandler(http::Handler handler);

  /// Serves one request through the members in order.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<http::Middleware> members_;
};

}  // namespace velk::chain
