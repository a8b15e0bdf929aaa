#pragma once

#include <string>

#include "platform/io/unique_fd.hpp"

namespace velk::fs {

/// An opened descriptor, or the errno that kept it from opening.
struct Opened {
  io::UniqueFd fd;
  int error_number = 0;  ///< when `fd` is not valid
};

/// Opens `relative` below the directory `dir_fd` with `flags` through openat2(2), resolving with RESOLVE_BENEATH |
/// RESOLVE_NO_MAGICLINKS: an absolute link, a ".." above `dir_fd` or a /proc magic link fails (EXDEV, ELOOP) instead
/// of being followed. ENOSYS where the kernel lacks openat2.
Opened OpenBeneath(int dir_fd, const std::string& relative, int flags);

/// Opens the directory `path` as an O_PATH descriptor through openat2(2) with RESOLVE_NO_SYMLINKS: no component may
/// be a link (ELOOP), so where it opens is what `path` says. A relative `path` is resolved below `dir_fd` with
/// RESOLVE_BENEATH as well; an absolute one needs AT_FDCWD. ENOSYS where the kernel lacks openat2.
Opened OpenLinkFreeDirectory(int dir_fd, const std::string& path);

/// True for the errors after which a path may still resolve into an allowed place by another way, or openat2 is not
/// there to say: EXDEV, ELOOP, ENOSYS, and EPERM (a system-call filter that refuses openat2).
bool MayResolveAnotherWay(int error_number);

}  // namespace velk::fs
