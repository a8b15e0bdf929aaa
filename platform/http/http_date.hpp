#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::http {

/// An instant as an HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::int64_t unix_seconds);

/// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); seconds since 1970 UTC.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace velk::http
