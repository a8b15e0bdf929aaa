/*
 * Opens a path through the raw openat2 system call and tells final failures from those worth a
 * second attempt by other means.
 */
#include "platform/fs/open_beneath.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velk::fs {

Opened OpenBeneath(int dir_fd, const std::string& relative, int flags) {
#ifdef SYS_openat2
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // glibc 2.36 has no wrapper for openat2.
  long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR) fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  if (fd < 0) return Opened{io::UniqueFd(), errno};
  return Opened{io::UniqueFd(static_cast<int>(fd)), 0};
#else
  (void)dir_fd;
  (void)relative;
  (void)flags;
  return Opened{io::UniqueFd(), ENOSYS};
#endif
}

bool MayResolveAnotherWay(int error_number) {
  // Other errors, such as ENOENT, are final: OpenConfined returns them as system errors.
  return error_number == EXDEV || error_number == ELOOP || error_number == ENOSYS || error_number == EPERM;
}

}  // namespace velk::fs
