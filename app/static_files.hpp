#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/static_lookup_cache.hpp"
#include "platform/http/handler.hpp"

namespace velk::app {

/// How the static-file step remembers what it found.
struct StaticFilesOptions {
  StaticLookupLimits cache;  ///< per event-loop thread
  /// The clock the decisions' validity is measured with; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// The front-door step that serves GET and HEAD requests from the files under `directory` (relative to the
/// working directory), with "index.html" for a directory; every other request, and every path that names no
/// file there, goes on to `next`. What it finds for a path is believed for `options.cache.validity`: a served
/// file changed in place is seen at once, any other change under `directory` once that time has passed.
http::Middleware MakeStaticFiles(std::string directory = "public", StaticFilesOptions options = {});

/// The request path cleaned as an absolute path: "." and ".." segments and repeated slashes resolved, never above
/// "/"; nullopt when it holds a NUL byte.
std::optional<std::string> CleanPath(std::string_view path);

}  // namespace velk::app
