/*
 * Decides whether a text can be a user name and, if not, words the reason to follow "invalid Name:
 * ".
 */
#include "accounts/user_name.hpp"

#include "platform/json/writer.hpp"

namespace velk::accounts {

std::optional<std::string> WhyNotUserName(std::string_view name) {
  if (name.empty()) return "is empty";
  if (!json::IsValidUtf8(name)) return "is not UTF-8 text";
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return "holds a control character";
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      return "holds a control character";
    // Continuation bytes (binary 10xxxxxx) are not counted, so "é", the bytes 0xC3 0xA9, is one
    // character. This relies on the UTF-8 check above.
    if ((c & 0xc0) != 0x80) ++characters;
  }
  if (characters > kMaxNameCharacters) return "is longer than 64 characters";
  return std::nullopt;
}

}  // namespace velk::accounts
