#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/confinement.hpp"
#include "platform/fs/refusal.hpp"

namespace velk::files {

/// The outcome of checking a requested storage root.
struct StoragePathCheck {
  int status = 0;       ///< 0 when the path may be stored, else the HTTP status of the refusal (400 or 403)
  std::string problem;  ///< why it was refused
  std::string stored;   ///< the directory as stored (its real path, one trailing "/") when it may be stored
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
  /// The roots that resolved, each with one trailing "/", in the order given.
  const std::vector<std::string>& Resolved() const { return resolved_; }

  /// Checks `path` in a fixed order: roots configured, absolute, no "."/".." segment, no doubled "/", an existing
  /// readable directory, inside a root once symlinks are resolved on both sides.
  StoragePathCheck Check(std::string_view path) const;

  /// Where the files of a storage whose root is `stored_root` may be opened from: its directory resolved now, and the
  /// roots. With roots configured, the resolved directory must still lie inside one of them (kOutside when a link on
  /// its way now leads elsewhere), unless `fixed_root` (the program's own seeded root, not made through the API).
  /// kSystemError when the directory does not resolve.
  fs::Confined<fs::Confinement> Confine(const std::string& stored_root, bool fixed_root) const;

 private:
  // Confine's way without realpath(3): when no component of `stored_root` is a link, its real path is itself, and
  // it is opened in one walk that refuses links (below its storage root when `held`). nullopt sends any other case
  // (a link, a missing directory, a path outside every root) the resolving way, which decides and says why.
  std::optional<fs::Confinement> ConfineWithoutLinks(const std::string& stored_root, bool held) const;
  // The allowed root that holds the real path `real`, nullptr when none does.
  const std::string* Holding(std::string_view real) const;

  bool configured_ = false;
  std::vector<std::string> resolved_;  // each with one trailing "/"
};

/// The real path of `path` (symlinks resolved) with one trailing "/", or nullopt when it does not resolve.
std::optional<std::string> ResolveDirectory(const std::string& path);

/// True when `inner` (resolved, trailing "/") is `outer` (resolved, trailing "/") or below it.
bool IsWithin(std::string_view inner, std::string_view outer);

}  // namespace velk::files
