#include "platform/fs/real_path.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velk::fs {

Confined<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Refusal{RefusalKind::kSystemError, errno, {}};
  return std::string(real.get());
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

bool IsWithin(std::string_view inner, std::string_view outer) {
  if (inner.starts_with(outer)) return true;
  // The directory itself, named without its trailing "/".
  return !outer.empty() && outer.back() == '/' && inner == outer.substr(0, outer.size() - 1);
}

std::optional<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  // What is no path ("pipe:[12]") or no longer one ("/a (deleted)") tells nothing about where the file lies.
  if (target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
  return target;
}

}  // namespace velk::fs
