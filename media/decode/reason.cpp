#include "media/decode/reason.hpp"

#include <algorithm>
#include <cstddef>

namespace velk::media::decode {
namespace {

constexpr std::size_t kMaxReasonBytes = 200;

}  // namespace

std::string OneLine(std::string_view text, std::string_view fallback) {
  // A reason is shown in replies and logs: no control bytes from a library's message.
  std::string line(text.substr(0, text.find('\n')));
  std::replace_if(
      line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  std::string_view trimmed = line;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(fallback);
  std::size_t length = std::min(trimmed.size(), kMaxReasonBytes);
  // Never half a UTF-8 sequence: the reason goes into JSON.
  if (length < trimmed.size()) {
    while (length > 0 && (static_cast<unsigned char>(trimmed[length]) & 0xc0) == 0x80) --length;
  }
  return std::string(trimmed.substr(0, length));
}

}  // namespace velk::media::decode
