#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::accounts {

/// Most characters (code points) in a user name.
inline constexpr std::size_t kMaxNameCharacters = 64;

/// Why `name` cannot be a user name (empty, longer than 64 characters, not UTF-8, a control character), or nullopt.
std::optional<std::string> WhyNotUserName(std::string_view name);

}  // namespace velk::accounts
