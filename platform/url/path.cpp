/*
 * Splits paths at "/" to resolve or detect dot segments, and percent-encodes text byte by byte
 * against the caller's table of kept characters.
 */
#include "platform/url/path.hpp"

#include <algorithm>
#include <cstddef>

namespace velk::url {

bool HasDotSegment(std::string_view path) {
  // The inclusive bound gives an empty path one empty segment. At the last segment min turns npos
  // into size(), so start becomes size() + 1 and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      // out never ends in "/", so cutting at its last slash drops one whole segment: "/a/../../b"
      // leaves "/a", "", "" and then "/b".
      out.resize(last == std::string::npos ? 0 : last);
    } else if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  if (out.empty()) out.push_back('/');  // nothing left but the root
  return out;
}

std::string PercentEncode(std::string_view text, const boost::urls::grammar::lut_chars& kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kept(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that bytes from 0x80 up index kHex with 0 to 15.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace velk::url
