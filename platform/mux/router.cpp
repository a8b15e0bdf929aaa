/*
 * Keeps routes in registration order and serves a request with the first one whose path and method
 * both fit. A prefix route owns a sub-router, which is searched with the whole path, because the
 * templates registered there already carry the prefix. A request passes the canonical-path check,
 * the search and the variable capture before its handler runs. Registration takes no lock, so it
 * must be finished before requests are served.
 */
#include "platform/mux/router.hpp"

#include <utility>

#include "platform/ascii/ascii.hpp"
#include "platform/http/field_limits.hpp"
#include "platform/mux/clean_path.hpp"
#include "platform/url/path.hpp"

namespace velk::mux {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";

void NotFound(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write(kNotFoundBody);
}

}  // namespace

// Members are initialised in declaration order, so template_ compiles from the stored text and not
// from the moved-from argument.
Route::Route(std::string path_template, http::Handler handler)
    : template_text_(std::move(path_template)), template_(template_text_), handler_(std::move(handler)) {}

// The empty template is inert; such a route is picked by prefix_ alone.
Route::Route(std::string prefix, std::unique_ptr<Router> sub_router)
    : template_(std::string_view{}), prefix_(std::move(prefix)), sub_router_(std::move(sub_router)) {}

// Defined here because deleting the sub-router needs the complete Router type, which the header
// has not yet defined at that point.
Route::~Route() = default;

Route& Route::Methods(std::vector<std::string> methods) {
  for (std::string& method : methods)
    for (char& c : method) c = ascii::ToUpper(c);
  methods_ = std::move(methods);
  // A flag of its own, so that an empty list refuses every method while a route never restricted
  // takes them all.
  restricted_ = true;
  return *this;
}

Route& Route::ListedMethods(std::vector<std::string> methods) {
  for (std::string& method : methods)
    for (char& c : method) c = ascii::ToUpper(c);
  listed_methods_ = std::move(methods);
  return *this;
}

bool Route::AllowsMethod(std::string_view method) const {
  if (!restricted_) return true;
  for (const std::string& allowed : methods_)
    if (!allowed.empty() && allowed == method) return true;
  return false;
}

Router::Router() = default;

Router::Router(std::string template_prefix) : template_prefix_(std::move(template_prefix)) {}

Route& Router::Handle(std::string path_template, http::Handler handler) {
  // Each route lives on the heap, so the returned reference stays valid when the vector grows.
  routes_.push_back(std::unique_ptr<Route>(new Route(template_prefix_ + path_template, std::move(handler))));
  return *routes_.back();
}

Router& Router::PathPrefix(std::string prefix) {
  std::string full = template_prefix_ + prefix;
  std::string sub_prefix = full;
  // For "/api/" the route matches paths beginning with "/api/", while the sub-router puts "/api"
  // before its templates: "/v1" is registered as "/api/v1".
  if (!sub_prefix.empty() && sub_prefix.back() == '/') sub_prefix.pop_back();
  auto sub = std::unique_ptr<Router>(new Router(std::move(sub_prefix)));
  Router& result = *sub;
  routes_.push_back(std::unique_ptr<Route>(new Route(std::move(full), std::move(sub))));
  return result;
}

const Route* Router::Find(std::string_view path, std::string_view method, bool& method_mismatch) const {
  for (const auto& route : routes_) {
    if (route->sub_router_ != nullptr) {
      if (!path.starts_with(route->prefix_)) continue;
      // A sub-router without a match does not end the search: later routes here may still take the
      // path.
      if (const Route* found = route->sub_router_->Find(path, method, method_mismatch)) return found;
      continue;
    }
    if (!route->template_.Matches(path)) continue;
    if (route->AllowsMethod(method)) return route.get();
    // The search goes on, since a later route may accept the same path with this method. The flag
    // is only ever set, so the caller must start it at false.
    method_mismatch = true;
  }
  return nullptr;
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  if (!IsCanonicalPath(r.path)) {
    std::string location = url::EncodePath(CanonicalPath(r.path));
    if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
    // Escaping can make the canonical target longer than a header holds: it is then too long to redirect to.
    if (location.size() > http::kMaxFieldValueBytes) {
      w.WriteHeader(414);
      return;
    }
    w.Header().set(boost::beast::http::field::location, location);
    w.WriteHeader(301);
    return;
  }
  bool method_mismatch = false;
  const Route* route = Find(r.path, r.method, method_mismatch);
  if (route == nullptr) {
    if (method_mismatch)
      w.WriteHeader(405);
    else
      NotFound(w);
    return;
  }
  // Find matches without recording spans, so the path is matched once more here to fill the
  // variables before the handler reads them.
  route->template_.Capture(r.path, r.vars);
  r.route_template = route->template_text_;
  route->handler_(w, r);
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& route : routes_) {
    if (route->sub_router_ != nullptr) {
      for (RouteInfo& info : route->sub_router_->Routes()) out.push_back(std::move(info));
      continue;
    }
    out.push_back({route->template_text_, route->restricted_ ? route->methods_ : route->listed_methods_});
  }
  return out;
}

}  // namespace velk::mux
