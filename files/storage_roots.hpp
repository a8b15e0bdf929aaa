#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::files {

/// The outcome of checking a requested storage root.
struct StoragePathCheck {
  int status = 0;       ///< 0 when the path may be stored, else the HTTP status of the refusal (400 or 403)
  std::string problem;  ///< why it was refused
  std::string stored;   ///< the path as stored (with one trailing "/") when it may be stored
};

/// The directories inside which storages may live (VELK_STORAGE_ROOTS), each resolved once at start-up.
class StorageRoots {
 public:
  /// No roots: every storage path is refused with 403.
  StorageRoots() = default;
  /// Roots from a ":"-separated list; empty entries are ignored. A root that does not resolve (missing, not a
  /// directory) admits nothing.
  explicit StorageRoots(std::string_view list);

  /// True when at least one root was given.
  bool Configured() const { return configured_; }

  /// Checks `path` in a fixed order: roots configured, absolute, no "."/".." segment, no doubled "/", an existing
  /// readable directory, inside a root once symlinks are resolved on both sides.
  StoragePathCheck Check(std::string_view path) const;

 private:
  bool configured_ = false;
  std::vector<std::string> resolved_;  // each with one trailing "/"
};

/// The real path of `path` (symlinks resolved) with one trailing "/", or nullopt when it does not resolve.
std::optional<std::string> ResolveDirectory(const std::string& path);

/// True when `inner` (resolved, trailing "/") is `outer` (resolved, trailing "/") or below it.
bool IsWithin(std::string_view inner, std::string_view outer);

}  // namespace velk::files
