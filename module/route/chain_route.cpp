/*
 * Each registration nests two routers around a middleware chain. The outer one matches the bare
 * path and runs the chain, whose last member hands the request to an inner router that matches
 * base + path and the method before the handler runs. Shared pointers captured by the lambdas keep
 * chain and inner router alive.
 */
#include "module/route/chain_route.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform/chain/chain.hpp"

namespace velk::route {
namespace {

// Every single space separates, so two adjacent spaces give an empty method, which the router never matches.
std::vector<std::string> SplitMethods(std::string_view text) {
  std::vector<std::string> methods;
  std::size_t pos = 0;
  while (true) {
    const std::size_t space = text.find(' ', pos);
    // "GET POST" yields "GET" (0 to 3), then "POST" from 4; an empty text yields one empty method.
    methods.emplace_back(text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return methods;
}

}  // namespace

void ChainRoute(mux::Router& m, std::string_view base, std::string_view path, std::string_view path_types,
                http::Handler f, std::vector<http::Middleware> mids) {
  ChainRoute(m, base, path, SplitMethods(path_types), std::move(f), std::move(mids));
}

void ChainRoute(mux::Router& m, std::string_view base, std::string_view path, std::vector<std::string> methods,
                http::Handler f, std::vector<http::Middleware> mids) {
  auto inner = std::make_shared<mux::Router>();
  // Passes methods without moving it, because the outer route below still needs the list.
  inner->Handle(std::string(base).append(path), std::move(f)).Methods(methods);

  auto route_chain = std::make_shared<chain::Chain>();
  for (http::Middleware& mid : mids) route_chain->Append(std::move(mid));
  route_chain->AppendHandler([inner](http::ResponseWriter& w, http::Request& r) { inner->ServeHTTP(w, r); });

  m.Handle(std::string(path), [route_chain](http::ResponseWriter& w, http::Request& r) {
     route_chain->ServeHTTP(w, r);
   }).ListedMethods(std::move(methods));
}

}  // namespace velk::route
