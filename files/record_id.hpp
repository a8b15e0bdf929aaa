#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::files {

/// The key a path segment names when it is canonical decimal from 1 to 4294967295 (no sign, no leading zero, no
/// blank); nullopt for anything else, which the routes answer as a record that does not exist.
inline std::optional<std::uint64_t> ParseRecordID(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 4294967295u) return std::nullopt;
  return value;
}

}  // namespace velk::files
