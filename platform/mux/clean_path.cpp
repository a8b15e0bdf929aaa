#include "platform/mux/clean_path.hpp"

#include <cstddef>

#include "platform/url/path.hpp"

namespace velk::mux {

std::string CanonicalPath(std::string_view path) {
  std::string out = url::CleanPath(path);
  if (path.ends_with('/') && out != "/") out += '/';
  return out;
}

bool IsCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment between two slashes, and the last one unless empty, must be a real name.
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace velk::mux
