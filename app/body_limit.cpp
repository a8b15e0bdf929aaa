#include "app/body_limit.hpp"

#include "module/errors/http_status_handler.hpp"

namespace velk::app {

http::Middleware MakeBodyLimit() {
  return [](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    // A route that reads no body would otherwise answer as if the body were not there.
    if (r.body_too_large) return errors::WriteErrorReply(w, 413, "request body too large");
    next(w, r);
  };
}

}  // namespace velk::app
