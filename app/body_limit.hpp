#pragma once

#include "platform/http/handler.hpp"

namespace velk::app {

/// The front-door step that answers every request whose body was over the server's limit (and left unread) with
/// 413 "request body too large", whatever route it names; the connection closes after the reply.
http::Middleware MakeBodyLimit();

}  // namespace velk::app
