#include "platform/http/content_disposition.hpp"

namespace velk::http {
namespace {

bool IsAlnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

// The attr-char set of the extended parameter value: everything else is percent-encoded.
bool IsAttrChar(unsigned char b) {
  static constexpr std::string_view kMarks = "!#$&+-.^_`|~";
  return IsAlnum(b) || kMarks.find(static_cast<char>(b)) != std::string_view::npos;
}

// Printable ASCII that needs no escaping inside a quoted string; "%" is left out because some user agents decode
// percent escapes in the plain parameter.
bool IsPlainFallback(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '%'; }

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename=\"";
  for (char c : filename) {
    const auto b = static_cast<unsigned char>(c);
    if (IsPlainFallback(b)) {
      out.push_back(c);
    } else if ((b & 0xC0) != 0x80) {  // one "_" per character: UTF-8 continuation bytes add none
      out.push_back('_');
    }
  }
  out += "\"; filename*=UTF-8''";
  for (char c : filename) {
    const auto b = static_cast<unsigned char>(c);
    if (IsAttrChar(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace velk::http
