#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/mux/path_template.hpp"

namespace velk::mux {

class Router;

/// One entry of a router: a path template or a prefix, optionally restricted to methods.
class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  /// Restricts the route to these methods, compared exactly after upper-casing; an empty name matches nothing.
  Route& Methods(std::vector<std::string> methods);
  /// Names the methods the route's handler answers, for Router::Routes(), without restricting matching (the
  /// handler checks them itself).
  Route& ListedMethods(std::vector<std::string> methods);

 private:
  friend class Router;
  Route(std::string path_template, http::Handler handler);
  Route(std::string prefix, std::unique_ptr<Router> sub_router);

  bool AllowsMethod(std::string_view method) const;

  std::string template_text_;  ///< the template as registered, prefix included
  PathTemplate template_;
  http::Handler handler_;
  std::string prefix_;                  ///< for a prefix route
  std::unique_ptr<Router> sub_router_;  ///< for a prefix route
  std::vector<std::string> methods_;
  std::vector<std::string> listed_methods_;
  bool restricted_ = false;
};

/// One registered route as Router::Routes() lists it.
struct RouteInfo {
  std::string path_template;         ///< "/api/v1/files/{fileID}"
  std::vector<std::string> methods;  ///< upper case; empty when the route takes every method
};

/// Dispatches requests by path template and method; a prefix route hands a path range to a sub-router.
/// Built at start-up, then only read, so one router serves concurrent requests.
class Router {
 public:
  /// A root router: path canonicalisation on, no handler of its own for not found / wrong method.
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Registers handler for a path template ("/api/v1/files/{fileID}"); returns the route for Methods().
  Route& Handle(std::string path_template, http::Handler handler);
  /// A route matching every path that begins with prefix (no segment boundary needed), served by a new
  /// sub-router owned by this router and returned; templates registered on the sub-router are
  /// prefix (trailing "/" removed) + template.
  Router& PathPrefix(std::string prefix);

  /// Answers a non-canonical path with 301, otherwise runs the first matching route's handler with the
  /// path variables in r.vars; 405 when only the method failed, 404 when nothing matched.
  /// The matched template goes into r.route_template.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  /// Every path-template route, those of sub-routers included, in registration order.
  std::vector<RouteInfo> Routes() const;

 private:
  explicit Router(std::string template_prefix);

  /// The route whose handler serves path and method, or null; method_mismatch tells a 405 from a 404.
  const Route* Find(std::string_view path, std::string_view method, bool& method_mismatch) const;

  std::string template_prefix_;  ///< put in front of every template registered here
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace velk::mux
