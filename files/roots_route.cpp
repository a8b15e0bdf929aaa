/*
 * Answers GET with the configured storage roots as a JSON array: storageRoots hands the request to
 * a one-row method table, whose row leads to ListRoots.
 */
#include "files/roots_route.hpp"

#include "module/repository/json_resp.hpp"

namespace velk::files {

const std::array<route::Method<RootHandlers>, 1> RootHandlers::kStorageRootsMethods = {{
    {"GET", &RootHandlers::ListRoots, false},
}};

void RootHandlers::storageRoots(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kStorageRootsMethods, w, r);
}

void RootHandlers::ListRoots(http::ResponseWriter& w, http::Request&) const {
  repository::JSONResp(w, roots_, indent_);
}

}  // namespace velk::files
