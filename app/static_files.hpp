#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace velk::app {

/// The front-door step that serves GET and HEAD requests from the files under `directory` (relative to the
/// working directory), with "index.html" for a directory; every other request, and every path that names no
/// file there, goes on to `next`.
http::Middleware MakeStaticFiles(std::string directory = "public");

/// The request path cleaned as an absolute path: "." and ".." segments and repeated slashes resolved, never above
/// "/"; nullopt when it holds a NUL byte.
std::optional<std::string> CleanPath(std::string_view path);

}  // namespace velk::app
