#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::http {

/// Header fields of a request or reply: case-insensitive names, insertion order kept, repeats allowed.
using Headers = boost::beast::http::fields;

/// One parsed HTTP request as the handlers see it.
struct Request {
  std::string method;     ///< exactly as received ("GET", or "get" if so sent)
  std::string target;     ///< the request target as received, "/path?query"
  std::string path;       ///< percent-decoded path, without the query
  std::string raw_query;  ///< the query after "?", still encoded; empty when none
  unsigned version = 11;  ///< 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;             ///< the whole request body (bounded by the server)
  bool body_too_large = false;  ///< the body exceeded the server's limit and was not kept
  std::string remote_address;   ///< peer "ip:port"
  /// Who the request acts for, set by a front-door step for the handlers; its type belongs to that step.
  std::shared_ptr<const void> access;

  /// Path variables of the matched route, name to decoded value; set by the router.
  std::vector<std::pair<std::string, std::string>> vars;
  /// The matched route's template ("/api/v1/files/{fileID}"), set by the router, which owns the text; empty when
  /// no route matched.
  std::string_view route_template;

  /// The first value of a header, or empty.
  std::string_view Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
  }
  /// The Host header as received.
  std::string_view Host() const { return Header("Host"); }
  /// A path variable by name; empty when the route has no such variable.
  std::string_view Var(std::string_view name) const {
    for (const auto& [key, value] : vars)
      if (key == name) return value;
    return {};
  }
};

}  // namespace velk::http
