#pragma once

#include <string_view>

namespace velk::http {

/// The number of leading bytes that content sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

/// The media type of `data` by the WHATWG MIME Sniffing Standard, looking at no more than the first
/// 512 bytes; "application/octet-stream" when nothing matches and the data looks binary,
/// "text/plain; charset=utf-8" when it looks like text.
std::string_view DetectContentType(std::string_view data);

}  // namespace velk::http
