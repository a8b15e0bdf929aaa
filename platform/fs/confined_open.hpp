#pragma once

#include <sys/stat.h>

#include <string_view>

#include "platform/fs/confinement.hpp"
#include "platform/fs/refusal.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::fs {

/// What a confined open accepts.
enum class OpenAs {
  kRegularFile,      ///< a regular file only; a directory is refused as kDirectory
  kFileOrDirectory,  ///< a regular file or a directory (to walk it)
};

/// A file opened for reading below a confinement.
struct ConfinedFile {
  io::UniqueFd fd;    ///< open for reading, O_NONBLOCK
  struct stat st {};  ///< what was opened
};

/// Opens `relative` below `c.root` for reading so that the file opened lies inside `c.root` or one of
/// `c.also_allowed` and is a regular file (or, with kFileOrDirectory, a directory). openat2 with RESOLVE_BENEATH from
/// the root's descriptor does it in one step; a link that leaves the root's descriptor, or a kernel without openat2,
/// takes the resolve-and-check way, which opens what it checked. Refused: kOutside, kDirectory, kNotRegular (a FIFO
/// or device is opened without blocking and closed unread), kSystemError ("open" failed: ENOENT, EACCES, ELOOP).
Confined<ConfinedFile> OpenConfined(const Confinement& c, std::string_view relative, OpenAs as = OpenAs::kRegularFile);

}  // namespace velk::fs
