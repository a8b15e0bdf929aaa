#pragma once

#include "platform/http/handler.hpp"
#include "platform/log/log.hpp"

namespace velk::app {

/// The outermost front-door step: a failure escaping the rest of the chain is answered with 500 and
/// "PANIC: <text>\n<stack trace>", and the same text goes to `log` as one line.
http::Middleware MakeFailureGuard(log::Logger& log = log::FrontDoor());

}  // namespace velk::app
