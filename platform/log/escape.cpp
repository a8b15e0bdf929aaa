/*
 * Copies each run of ordinary bytes in one append, then the escape for the control byte that ended
 * it.
 */
#include "platform/log/escape.hpp"

#include <algorithm>

namespace velk::log {

namespace {

bool IsControl(char c) {
  // Where char is signed, UTF-8 bytes would be negative and count as below 0x20 without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    const auto control = std::find_if(text.begin(), text.end(), IsControl);
    out.append(text.begin(), control);
    if (control == text.end()) return;
    switch (*control) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(*control);
        out += "\\x";
        // High half first: 0x1b gives '1', then 'b'.
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
    // Without the + 1 the same control byte would be found forever.
    text.remove_prefix(static_cast<std::size_t>(control - text.begin()) + 1);
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  // Enough when nothing is escaped; each escape adds one to three bytes.
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace velk::log
