/*
 * Both open functions only choose resolve flags and share one openat2 call, which yields an owned
 * descriptor or the errno; MayResolveAnotherWay then sorts that errno for a fallback.
 */
#include "platform/fs/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velk::fs {

namespace {

Opened OpenResolving(int dir_fd, const std::string& path, int flags, std::uint64_t resolve) {
#ifdef SYS_openat2
  // Zeroed because openat2 fails with EINVAL when mode is set without O_CREAT or O_TMPFILE.
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.resolve = resolve;
  // glibc 2.36 has no wrapper for openat2.
  long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR) fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd < 0) return Opened{io::UniqueFd(), errno};
  return Opened{io::UniqueFd(static_cast<int>(fd)), 0};
#else
  (void)dir_fd;
  (void)path;
  (void)flags;
  (void)resolve;
  // Same errno as a kernel without openat2, so one fallback covers both.
  return Opened{io::UniqueFd(), ENOSYS};
#endif
}

}  // namespace

Opened OpenBeneath(int dir_fd, const std::string& relative, int flags) {
  return OpenResolving(dir_fd, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

Opened OpenLinkFreeDirectory(int dir_fd, const std::string& path) {
  std::uint64_t resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_BENEATH refuses an absolute path with EXDEV, so it is left out for AT_FDCWD.
  if (dir_fd != AT_FDCWD) resolve |= RESOLVE_BENEATH;
  return OpenResolving(dir_fd, path, O_PATH | O_DIRECTORY | O_CLOEXEC, resolve);
}

bool MayResolveAnotherWay(int error_number) {
  return error_number == EXDEV || error_number == ELOOP || error_number == ENOSYS || error_number == EPERM;
}

}  // namespace velk::fs
