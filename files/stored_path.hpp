#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::files {

/// The disk path of a file: `root` and `relative` joined with exactly one "/" when a non-empty root lacks its final
/// "/"; an empty root (no live storage) gives the relative path alone.
std::string JoinStoragePath(std::string_view root, std::string_view relative);

/// Why a stored relative path would leave its root (it is absolute, has a "." or ".." segment, or holds a NUL
/// byte), judged one segment at a time; nullopt when it stays below the root. Symlinks are not looked at.
std::optional<std::string> WhyOutsideRoot(std::string_view relative);

}  // namespace velk::files
