#pragma once

#include <string>
#include <string_view>

namespace velk::media::decode {

/// The first line of a library's message, trimmed and bounded, for a job's reason; `fallback` when it is empty.
std::string OneLine(std::string_view text, std::string_view fallback);

}  // namespace velk::media::decode
