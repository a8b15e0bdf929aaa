/*
 * Decides which directories a storage may lie in and confines later access to a stored one. The
 * constructor resolves a colon-separated list to real directories; Check tests a proposed path
 * against them and Confine a stored one, both through Holding. Confine first tries a walk that
 * accepts no links and keeps the directory open, then falls back to resolving the path.
 */
#include "files/storage_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/fs/open_beneath.hpp"
#include "platform/fs/real_path.hpp"
#include "platform/url/path.hpp"

namespace velk::files {

namespace {

StoragePathCheck Refuse(int status, std::string problem) { return StoragePathCheck{status, std::move(problem), {}}; }

// A path realpath(3) gives back unchanged when none of its components is a link: absolute, no "." or ".." segment,
// no doubled "/".
bool IsPlainAbsolute(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && !url::HasDotSegment(path) &&
         path.find("//") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> ResolveDirectory(const std::string& path) {
  fs::Confined<std::string> real = fs::RealPath(path);
  if (!real.ok()) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return fs::WithTrailingSlash(std::move(real.value()));
}

bool IsWithin(std::string_view inner, std::string_view outer) { return fs::IsWithin(inner, outer); }

StorageRoots::StorageRoots(std::string_view list) {
  // The end is clamped to the list's size, and stepping past it ends the loop: "/a:/b" gives the
  // ranges 0-2 and 3-5, then start is 6 and exceeds the size 5. An empty list takes one pass and
  // adds nothing.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string root(list.substr(start, end - start));
    start = end + 1;
    if (root.empty()) continue;
    // Set even when the directory does not resolve, so a list of missing directories refuses every
    // storage instead of counting as no restriction in Confine.
    configured_ = true;
    if (auto resolved = ResolveDirectory(root)) resolved_.push_back(std::move(*resolved));
  }
}

StoragePathCheck StorageRoots::Check(std::string_view path) const {
  if (!configured_) return Refuse(403, "storage roots are not configured");
  if (path.empty() || path.front() != '/') return Refuse(400, "invalid AbsolutePath: must be absolute");
  // c_str() would end at the NUL, so the system calls below would look at a shorter path than the
  // one given.
  if (path.find('\0') != std::string_view::npos)
    return Refuse(400, "invalid AbsolutePath: must not contain a NUL byte");
  if (url::HasDotSegment(path)) return Refuse(400, "invalid AbsolutePath: must not have a \".\" or \"..\" segment");
  if (path.find("//") != std::string_view::npos)
    return Refuse(400, "invalid AbsolutePath: must not have a doubled \"/\"");

  const std::string given(path);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Refuse(400, "invalid AbsolutePath: must be an existing directory");
  // Listing a directory needs read permission, and reaching what is in it needs execute
  // permission.
  if (::access(given.c_str(), R_OK | X_OK) != 0)
    return Refuse(400, "invalid AbsolutePath: must be a readable directory");
  const std::optional<std::string> resolved = ResolveDirectory(given);
  if (!resolved || Holding(*resolved) == nullptr)
    return Refuse(400, "invalid AbsolutePath: must be inside one of the storage roots");

  // The real directory is stored: a link on the given path that is retargeted later cannot move the storage.
  return StoragePathCheck{0, {}, *resolved};
}

std::optional<fs::Confinement> StorageRoots::ConfineWithoutLinks(const std::string& stored_root, bool held) const {
  if (!IsPlainAbsolute(stored_root)) return std::nullopt;
  std::string root = fs::WithTrailingSlash(stored_root);
  io::UniqueFd fd;
  if (held) {
    const std::string* holder = Holding(root);
    if (holder == nullptr) return std::nullopt;
    // Walked below the descriptor of the root that holds it, the kernel also makes sure the end is still below that
    // root: a directory moved out of the roots during the walk is not taken.
    const fs::Opened top = fs::OpenLinkFreeDirectory(AT_FDCWD, *holder);
    if (!top.fd.valid()) return std::nullopt;
    // With the holder "/srv/", the root "/srv/a/" leaves "a/"; the holder itself would leave an
    // empty name, so "." stands for it.
    const std::string below = root.size() > holder->size() ? root.substr(holder->size()) : ".";
    fd = fs::OpenLinkFreeDirectory(top.fd.get(), below).fd;
  } else {
    fd = fs::OpenLinkFreeDirectory(AT_FDCWD, root).fd;
  }
  if (!fd.valid()) return std::nullopt;
  return fs::Confinement{std::move(root), resolved_, std::move(fd)};
}

fs::Confined<fs::Confinement> StorageRoots::Confine(const std::string& stored_root, bool fixed_root) const {
  const bool held = configured_ && !fixed_root;
  // A nullopt here is not yet a refusal: a path with a link on it may still resolve to a directory
  // inside the roots.
  if (std::optional<fs::Confinement> linkless = ConfineWithoutLinks(stored_root, held)) return std::move(*linkless);
  fs::Confined<std::string> real = fs::RealPath(stored_root);
  if (!real.ok()) return real.refusal();
  fs::Confinement confinement{fs::WithTrailingSlash(std::move(real.value())), resolved_};
  // The resolved path is tested, not the stored one, so a link that leads out of the roots is
  // refused.
  if (held && Holding(confinement.root) == nullptr) return fs::Refusal{fs::RefusalKind::kOutside, 0, {}};
  return confinement;
}

// Gives the first match in configured order, or null; the pointer is into resolved_ and must not
// outlive it.
const std::string* StorageRoots::Holding(std::string_view real) const {
  for (const std::string& root : resolved_)
    if (fs::IsWithin(real, root)) return &root;
  return nullptr;
}

}  // namespace velk::files
