#include "files/storage_roots.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/url/path.hpp"

namespace velk::files {

namespace {

StoragePathCheck Refuse(int status, std::string problem) { return StoragePathCheck{status, std::move(problem), {}}; }

}  // namespace

std::optional<std::string> ResolveDirectory(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  struct stat st {};
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string out(real.get());
  if (out.back() != '/') out += '/';
  return out;
}

bool IsWithin(std::string_view inner, std::string_view outer) { return inner.substr(0, outer.size()) == outer; }

StorageRoots::StorageRoots(std::string_view list) {
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string root(list.substr(start, end - start));
    start = end + 1;
    if (root.empty()) continue;
    configured_ = true;
    if (auto resolved = ResolveDirectory(root)) resolved_.push_back(std::move(*resolved));
  }
}

StoragePathCheck StorageRoots::Check(std::string_view path) const {
  if (!configured_) return Refuse(403, "storage roots are not configured");
  if (path.empty() || path.front() != '/') return Refuse(400, "invalid AbsolutePath: must be absolute");
  if (path.find('\0') != std::string_view::npos)
    return Refuse(400, "invalid AbsolutePath: must not contain a NUL byte");
  if (url::HasDotSegment(path)) return Refuse(400, "invalid AbsolutePath: must not have a \".\" or \"..\" segment");
  if (path.find("//") != std::string_view::npos)
    return Refuse(400, "invalid AbsolutePath: must not have a doubled \"/\"");

  const std::string given(path);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Refuse(400, "invalid AbsolutePath: must be an existing directory");
  if (::access(given.c_str(), R_OK | X_OK) != 0)
    return Refuse(400, "invalid AbsolutePath: must be a readable directory");
  const std::optional<std::string> resolved = ResolveDirectory(given);
  bool inside = false;
  for (const std::string& root : resolved_) inside = inside || (resolved && IsWithin(*resolved, root));
  if (!inside) return Refuse(400, "invalid AbsolutePath: must be inside one of the storage roots");

  std::string stored = given;
  if (stored.back() != '/') stored += '/';
  return StoragePathCheck{0, {}, std::move(stored)};
}

}  // namespace velk::files
