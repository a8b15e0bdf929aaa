#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::mux {

/// A compiled path template such as "/api/v1/files/{fileID}": literal text plus variables that each match
/// one or more characters other than "/". A malformed template is inert: it matches nothing.
class PathTemplate {
 public:
  /// Compiles text; inert when it does not begin with "/", has unbalanced braces or an empty variable name.
  explicit PathTemplate(std::string_view text);

  /// Whether the template compiled.
  bool Valid() const { return valid_; }
  /// Whether the whole path matches; allocates nothing.
  bool Matches(std::string_view path) const;
  /// Matches the whole path and on success replaces vars with the variables' names and matched text.
  bool Capture(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const;

 private:
  struct Piece {
    bool variable;  ///< a variable (text is its name) or literal text
    std::string text;
    std::size_t slot;  ///< for a variable: its place among the variables
  };
  using Span = std::pair<std::size_t, std::size_t>;

  bool MatchFrom(std::string_view path, std::size_t piece, std::size_t pos, Span* spans) const;

  std::vector<Piece> pieces_;
  std::size_t variables_ = 0;
  bool valid_ = false;
};

}  // namespace velk::mux
