#include "platform/fs/confined_open.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs/file_kind.hpp"
#include "platform/fs/open_beneath.hpp"
#include "platform/fs/real_path.hpp"

namespace velk::fs {

namespace {

// O_NONBLOCK: a FIFO must not hold the thread in open(2); O_NOCTTY: a terminal never becomes the process's own.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Refusal SystemError(int error_number) { return Refusal{RefusalKind::kSystemError, error_number, {}}; }
Refusal Outside() { return Refusal{RefusalKind::kOutside, 0, {}}; }

// A real directory path as a descriptor to resolve below. A directory on the way swapped for a link since the path
// was resolved would move the descriptor elsewhere: where /proc can tell, it must still be where the path says.
Confined<io::UniqueFd> OpenDirectory(const std::string& real_dir) {
  io::UniqueFd fd(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SystemError(errno);
  if (const auto now = DescriptorPath(fd.get()); now && WithTrailingSlash(*now) != real_dir) return Outside();
  return fd;
}

Confined<ConfinedFile> Accept(io::UniqueFd fd, OpenAs as) {
  ConfinedFile file{std::move(fd), {}};
  if (::fstat(file.fd.get(), &file.st) != 0) return SystemError(errno);
  if (S_ISREG(file.st.st_mode)) return file;
  if (S_ISDIR(file.st.st_mode)) {
    if (as == OpenAs::kFileOrDirectory) return file;
    return Refusal{RefusalKind::kDirectory, 0, {}};
  }
  return Refusal{RefusalKind::kNotRegular, 0, std::string(FileKind(file.st.st_mode))};
}

// Opens what ResolveConfined checked, below the allowed directory that holds it, so that a link put in its place
// meanwhile cannot lead elsewhere.
Confined<ConfinedFile> OpenResolved(const ResolvedPath& resolved, OpenAs as) {
  Confined<io::UniqueFd> holder = OpenDirectory(resolved.holder);
  if (!holder.ok()) return holder.refusal();
  const std::string below =
      resolved.real.size() < resolved.holder.size() ? "." : resolved.real.substr(resolved.holder.size());
  Opened opened = OpenBeneath(holder->get(), below.empty() ? "." : below, kReadFlags | O_NOFOLLOW);
  if (opened.fd.valid()) return Accept(std::move(opened.fd), as);
  if (opened.error_number != ENOSYS && opened.error_number != EPERM) {
    // The real path holds no link: one there now, or a way out, means the tree changed since it was resolved.
    if (MayResolveAnotherWay(opened.error_number)) return Outside();
    return SystemError(opened.error_number);
  }
  // No openat2: open the real path without following a last link, then make sure of where the descriptor is.
  io::UniqueFd fd(::open(resolved.real.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd.valid()) return errno == ELOOP ? Outside() : SystemError(errno);
  if (const auto now = DescriptorPath(fd.get()); now && !IsWithin(*now, resolved.holder)) return Outside();
  return Accept(std::move(fd), as);
}

}  // namespace

Confined<ConfinedFile> OpenConfined(const Confinement& c, std::string_view relative, OpenAs as) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return Outside();
  io::UniqueFd opened_root;
  int root_fd = c.root_fd.get();
  if (root_fd < 0) {
    Confined<io::UniqueFd> root = OpenDirectory(c.root);
    if (!root.ok()) return root.refusal();
    opened_root = std::move(root.value());
    root_fd = opened_root.get();
  }
  const std::string below = relative.empty() ? "." : std::string(relative);
  Opened opened = OpenBeneath(root_fd, below, kReadFlags);
  if (opened.fd.valid()) return Accept(std::move(opened.fd), as);
  if (!MayResolveAnotherWay(opened.error_number)) return SystemError(opened.error_number);
  // A link that leaves the root's descriptor may still end inside it (out and back in) or inside another allowed
  // directory; without openat2 every path takes this way.
  Confined<ResolvedPath> resolved = ResolveConfined(c, relative);
  if (!resolved.ok()) return resolved.refusal();
  return OpenResolved(*resolved, as);
}

}  // namespace velk::fs
