/*
 * Joins storage paths as plain text and separately judges whether a relative path stays below its
 * root; the join itself checks nothing.
 */
#include "files/stored_path.hpp"

namespace velk::files {

std::string JoinStoragePath(std::string_view root, std::string_view relative) {
  std::string path(root);
  if (!root.empty() && !root.ends_with('/')) path.push_back('/');
  path.append(relative);
  return path;
}

std::optional<std::string> WhyOutsideRoot(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  if (relative.starts_with('/')) return "it is absolute";
  while (true) {
    const auto slash = relative.find('/');
    const std::string_view segment = relative.substr(0, slash);
    // An empty segment ("a//b") names the same place; "." and ".." are what could climb out.
    if (segment == "." || segment == "..") return "it has a \"" + std::string(segment) + "\" segment";
    // Returning only after the segment check lets the last segment count too: "a/.." is refused on
    // the second pass, while an empty path passes.
    if (slash == std::string_view::npos) return std::nullopt;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace velk::files
