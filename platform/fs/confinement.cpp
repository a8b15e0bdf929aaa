/*
 * Judges a path by where it really ends: the joined path is resolved first, and only the result is
 * compared with the allowed directories.
 */
#include "platform/fs/confinement.hpp"

#include <cerrno>

#include "platform/fs/real_path.hpp"

namespace velk::fs {

const std::string* Confinement::Holder(std::string_view real) const {
  if (IsWithin(real, root)) return &root;
  for (const std::string& allowed : also_allowed)
    if (IsWithin(real, allowed)) return &allowed;
  return nullptr;
}

Confined<ResolvedPath> ResolveConfined(const Confinement& c, std::string_view relative) {
  // A NUL would cut short the C string that realpath reads, so another path would be resolved than
  // the one given.
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos)
    return Refusal{RefusalKind::kOutside, 0, {}};
  Confined<std::string> real = RealPath(c.root + std::string(relative));
  if (!real.ok()) return real.refusal();
  const std::string* holder = c.Holder(*real);
  if (holder == nullptr) return Refusal{RefusalKind::kOutside, 0, {}};
  ResolvedPath resolved{std::move(real.value()), *holder, {}};
  if (::stat(resolved.real.c_str(), &resolved.st) != 0) return Refusal{RefusalKind::kSystemError, errno, {}};
  return resolved;
}

}  // namespace velk::fs
