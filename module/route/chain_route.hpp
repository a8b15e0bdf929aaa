#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/mux/router.hpp"

namespace velk::route {

/// Registers one route on m under path: its own chain of mids, then an inner router that accepts only
/// base + path with the methods in path_types (separated by single spaces) and runs f.
void ChainRoute(mux::Router& m, std::string_view base, std::string_view path, std::string_view path_types,
                http::Handler f, std::vector<http::Middleware> mids);

/// The same with the methods given one by one.
void ChainRoute(mux::Router& m, std::string_view base, std::string_view path, std::vector<std::string> methods,
                http::Handler f, std::vector<http::Middleware> mids);

}  // namespace velk::route
