/*
 * Maps the type bits of a mode to a fixed phrase, ignoring permission bits; a mode without a known
 * type, such as 0, gives "not a file".
 */
#include "platform/fs/file_kind.hpp"

#include <sys/stat.h>

namespace velk::fs {

std::string_view FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

}  // namespace velk::fs
