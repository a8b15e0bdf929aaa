#pragma once

#include <string>
#include <string_view>

namespace velk::http {

/// "attachment" with `filename` twice: an ASCII fallback in `filename="…"` (other characters, quotes, "\" and "%"
/// become "_") and the exact UTF-8 name in `filename*=UTF-8''…`, percent-encoded.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace velk::http
