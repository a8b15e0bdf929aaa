#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::route {

/// One method a route answers: the member of `Owner` that answers it and whether it needs the API token.
template <typename Owner>
struct Method {
  std::string_view name;
  void (Owner::*handler)(http::ResponseWriter&, http::Request&) const;
  bool needs_token = false;
};

/// The names of the table's methods in its order; with `only_needing_token`, those that need the token.
template <typename Owner, std::size_t N>
std::vector<std::string> MethodNames(const std::array<Method<Owner>, N>& table, bool only_needing_token = false) {
  std::vector<std::string> names;
  for (const Method<Owner>& method : table)
    if (!only_needing_token || method.needs_token) names.emplace_back(method.name);
  return names;
}

/// Runs the member that answers the request's method; nothing for a method the table lacks (the route's method
/// check answers those before).
template <typename Owner, std::size_t N>
void Dispatch(const Owner& owner, const std::array<Method<Owner>, N>& table, http::ResponseWriter& w,
              http::Request& r) {
  for (const Method<Owner>& method : table) {
    if (r.method == method.name) {
      (owner.*method.handler)(w, r);
      return;
    }
  }
}

}  // namespace velk::route
