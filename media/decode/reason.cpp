#include "media/decode/reason.hpp"

#include <algorithm>
#include <cstddef>

namespace velk::media::decode {
namespace {

constexpr std::size_t kMaxReasonBytes = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string OneLine(std::string_view text, std::string_view fallback) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::string(fallback);
  std::string line(text.substr(0, kMaxReasonBytes));
  // A reason is shown in replies and logs: no control bytes from a library's message.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return line;
}

}  // namespace velk::media::decode
