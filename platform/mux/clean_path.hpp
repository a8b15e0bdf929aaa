#pragma once

#include <string>
#include <string_view>

namespace velk::mux {

/// The canonical form of a decoded request path: leading "/", no empty, "." or ".." segments, trailing "/" kept.
std::string CanonicalPath(std::string_view path);

/// Whether CanonicalPath(path) == path, without building it.
bool IsCanonicalPath(std::string_view path);

}  // namespace velk::mux
