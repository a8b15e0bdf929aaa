#include "platform/mux/clean_path.hpp"

#include <cstddef>

namespace velk::mux {

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  if (path.back() == '/' && !out.empty()) out += '/';
  if (out.empty()) out = "/";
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
