#pragma once

#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"

namespace velk::http {

/// Serves the requests that arrive on the connected socket `fd` until the connection ends; leaves `fd` open.
void ServeConnection(int fd, const std::string& remote_address, const Handler& handler, const ServerOptions& options);

}  // namespace velk::http
