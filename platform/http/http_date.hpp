#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/time/time_text.hpp"

namespace velk::http {

/// The time component writes HTTP dates; this layer only reads them.
using velk::time::FormatHTTPDate;

/// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); seconds since 1970 UTC.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace velk::http
