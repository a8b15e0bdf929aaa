/*
 * Writes a fixed JSON string for a connectivity test, and lets a request reach next only once
 * Require has returned without raising.
 */
#include "app/diagnostic.hpp"

#include <string_view>

#include "platform/json/json.hpp"

namespace velk::app {

void HandlerFunc(http::ResponseWriter& w, http::Request&) {
  const auto encoded = json::Encode(std::string_view("w\xC3\xB6rks"));
  if (encoded.error) return;
  w.Write(encoded.text);
}

void AuthFunc::operator()(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const {
  auth_.Require(w, r);
  next(w, r);
}

}  // namespace velk::app
