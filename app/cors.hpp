#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace velk::app {

/// Which cross-origin callers the service admits. No credentials, exposed headers or maximum age.
struct CorsPolicy {
  std::vector<std::string> allowed_origins;  ///< compared ignoring case, otherwise exactly
  std::vector<std::string> allowed_methods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::vector<std::string> allowed_headers{"Origin", "Accept", "Content-Type", "X-Requested-With"};
};

/// The CORS step: answers preflights itself with 200 and adds the CORS headers to every other request
/// before calling next. Never refuses a request, never throws, never logs.
http::Middleware MakeCors(CorsPolicy policy);

}  // namespace velk::app
