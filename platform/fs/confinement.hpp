#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/refusal.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::fs {

/// Where a confined path may lead: the root it is taken from, and other directories that links below the root may
/// lead into. Every entry is a real path (links resolved) with one trailing "/".
struct Confinement {
  std::string root;                       ///< relative paths start here
  std::vector<std::string> also_allowed;  ///< other directories a link may end in
  /// When valid: `root` already opened (O_PATH), found where `root` says with no link on its way; a confined open
  /// resolves below it instead of opening `root` again.
  io::UniqueFd root_fd = io::UniqueFd();

  /// The allowed directory (the root first) that holds the real path `real`, or nullptr when none does.
  const std::string* Holder(std::string_view real) const;
};

/// A path below a confinement's root with every link resolved.
struct ResolvedPath {
  std::string real;    ///< its real path
  std::string holder;  ///< the allowed directory that holds it
  struct stat st {};   ///< what it is
};

/// Resolves `relative` below `c.root`, following every link, and says where it ends and what it is. Refused:
/// kOutside for an absolute `relative` or one that ends outside every allowed directory; kSystemError when it ends
/// nowhere (ENOENT for a missing file or a dangling link, ELOOP for a loop). The scan and the confined open share
/// this rule.
Confined<ResolvedPath> ResolveConfined(const Confinement& c, std::string_view relative);

}  // namespace velk::fs
