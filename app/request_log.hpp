#pragma once

#include "platform/http/handler.hpp"
#include "platform/log/log.hpp"

namespace velk::app {

/// The front-door step that writes one line per answered request on `log`:
/// "<start> | <status> | \t <duration> | <host> | <method> <path> \n", start in RFC 3339 local time.
http::Middleware MakeRequestLog(log::Logger& log = log::FrontDoor());

}  // namespace velk::app
