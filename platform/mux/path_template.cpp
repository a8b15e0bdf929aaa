/*
 * Compiles a template into literal and variable pieces, then matches a path against them by
 * recursion with backtracking. Matching and capturing share that walk and differ in whether it is
 * given room for the spans. A constructor that returns early leaves the valid flag false, and both
 * matchers test it before they touch the pieces.
 */
#include "platform/mux/path_template.hpp"

namespace velk::mux {

PathTemplate::PathTemplate(std::string_view text) {
  if (text.empty() || text.front() != '/') return;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // "/files/{id}" becomes the literal "/files/" and the variable "id" in slot 0.
    const std::size_t open = text.find_first_of("{}", pos);
    if (open == std::string_view::npos) {
      pieces_.push_back({false, std::string(text.substr(pos)), 0});
      break;
    }
    if (text[open] == '}') return;
    if (open > pos) pieces_.push_back({false, std::string(text.substr(pos, open - pos)), 0});
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || text[close] == '{' || close == open + 1) return;
    pieces_.push_back({true, std::string(text.substr(open + 1, close - open - 1)), variables_++});
    pos = close + 1;
  }
  valid_ = true;
}

bool PathTemplate::MatchFrom(std::string_view path, std::size_t piece, std::size_t pos, Span* spans) const {
  if (piece == pieces_.size()) return pos == path.size();
  const Piece& p = pieces_[piece];
  if (!p.variable) {
    // compare stops at the path's end, so a path that ends inside the literal is simply unequal.
    if (path.compare(pos, p.text.size(), p.text) != 0) return false;
    return MatchFrom(path, piece + 1, pos + p.text.size(), spans);
  }
  std::size_t segment_end = path.find('/', pos);
  if (segment_end == std::string_view::npos) segment_end = path.size();
  // Longest first, then shorter, so the first variable takes as much of its segment as the rest allows.
  for (std::size_t end = segment_end; end > pos; --end) {
    // With "/{a}{b}" on "/xyz", a first takes "xyz" and leaves b nothing; then a takes "xy" and b
    // "z". Spans are stored while a full match unwinds, so failed tries write none.
    if (MatchFrom(path, piece + 1, end, spans)) {
      if (spans != nullptr) spans[p.slot] = {pos, end};
      return true;
    }
  }
  return false;
}

bool PathTemplate::Matches(std::string_view path) const { return valid_ && MatchFrom(path, 0, 0, nullptr); }

bool PathTemplate::Capture(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const {
  if (!valid_) return false;
  std::vector<Span> spans(variables_);
  if (!MatchFrom(path, 0, 0, spans.data())) return false;
  vars.clear();
  vars.reserve(variables_);
  for (const Piece& p : pieces_)
    if (p.variable)
      vars.emplace_back(p.text,
                        std::string(path.substr(spans[p.slot].first, spans[p.slot].second - spans[p.slot].first)));
  return true;
}

}  // namespace velk::mux
