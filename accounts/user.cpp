/*
 * Converts roles and storage grants between their in-memory form and the text kept in the
 * database.
 */
#include "accounts/user.hpp"

#include <charconv>

namespace velk::accounts {

std::string_view RoleName(Role role) { return role == Role::kAdmin ? "admin" : "viewer"; }

std::optional<Role> ParseRole(std::string_view text) {
  // The match is exact, so "Admin" is not a role.
  if (text == "admin") return Role::kAdmin;
  if (text == "viewer") return Role::kViewer;
  return std::nullopt;
}

std::optional<std::string> StoragesText(const std::optional<std::vector<std::uint64_t>>& storages) {
  // No list and an empty list stay distinct: nullopt means every storage, while an empty list
  // becomes "".
  if (!storages) return std::nullopt;
  std::string text;
  for (const std::uint64_t id : *storages) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

std::optional<std::vector<std::uint64_t>> ParseStoragesText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::uint64_t> ids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    // An entry must be a number to its last character and fit 64 bits: "3,5a,7" gives 3 and 7. If
    // no entry is valid the result is an empty list, not nullopt, so damaged text never widens to
    // every storage.
    if (ec == std::errc() && end == item.data() + item.size()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace velk::accounts
