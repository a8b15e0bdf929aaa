/*
 * Rewrites the front end's HTML in one pass, copying it to the output and adding a "/" before each
 * relative URL in an href or src attribute. Only double-quoted attributes with a space before the
 * name are matched; the rest passes through unchanged.
 */
#include "accounts/share_page.hpp"

#include <array>

namespace velk::accounts {

namespace {

bool IsRelative(std::string_view url) {
  if (url.empty() || url.front() == '/' || url.front() == '#' || url.front() == '?') return false;
  // A scheme ("https:", "data:") ends before any "/", "?" or "#".
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos || url.find_first_of("/?#") < colon;
}

}  // namespace

std::string PageForShare(std::string_view page) {
  std::string out;
  out.reserve(page.size() + 64);
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t next = std::string_view::npos;
    std::size_t length = 0;
    for (const std::string_view attribute : std::array<std::string_view, 2>{" href=\"", " src=\""}) {
      // Keeps whichever attribute comes first after at, so nothing between is skipped.
      const std::size_t found = page.find(attribute, at);
      if (found < next) {
        next = found;
        length = attribute.size();
      }
    }
    if (next == std::string_view::npos) break;
    const std::size_t value = next + length;
    out.append(page.substr(at, value - at));
    const std::size_t close = page.find('"', value);
    if (IsRelative(page.substr(value, close == std::string_view::npos ? page.npos : close - value))) out += '/';
    // Resumes at the URL itself, which is not copied yet: the next append or the final one takes
    // it.
    at = value;
  }
  out.append(page.substr(at));
  return out;
}

}  // namespace velk::accounts
