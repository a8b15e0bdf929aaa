#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::http {

/// Content-Types by file extension: the built-in entries, extended and overridden by media-type files.
class MediaTypeTable {
 public:
  /// A table built from the built-in entries and then the given media-type files, in order; missing files are
  /// skipped.
  static MediaTypeTable Load(const std::vector<std::string>& files);

  /// The Content-Type for an extension with its dot (".html"), exact match first, then ASCII-lower-cased; ""
  /// when unknown.
  std::string_view Lookup(std::string_view extension) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void Set(std::string_view extension, std::string_view type);
  void AddFile(const std::string& path);
  void AddLine(std::string_view line);

  Map exact_;
  Map lower_;
};

/// The Content-Type for a file extension with its dot (".html"), or "" when unknown: exact match first, then
/// ASCII-lower-cased. The process-wide table is built on first use from the built-in entries, then
/// "/etc/mime.types", "/etc/apache2/mime.types" and "/etc/apache/mime.types" where present.
std::string_view TypeByExtension(std::string_view extension);

}  // namespace velk::http
