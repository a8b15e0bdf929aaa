#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.hpp"

namespace velk::accounts {

/// A user's role: an admin may do everything, a viewer only read.
enum class Role { kAdmin, kViewer };

/// "admin" or "viewer".
std::string_view RoleName(Role role);
/// The role named `text` ("admin", "viewer"), or nullopt.
std::optional<Role> ParseRole(std::string_view text);

/// One row of `users`.
struct User {
  std::uint64_t id = 0;
  std::string name;
  std::string password_hash;  ///< never leaves the process
  Role role = Role::kViewer;
  std::optional<std::vector<std::uint64_t>> storages;  ///< nullopt: every storage
  time::Time created_at;
  time::Time updated_at;
};

/// The storages column: NULL for all, else the IDs joined by ",".
std::optional<std::string> StoragesText(const std::optional<std::vector<std::uint64_t>>& storages);
/// Reads the storages column back; a malformed entry is left out.
std::optional<std::vector<std::uint64_t>> ParseStoragesText(const std::optional<std::string>& text);

}  // namespace velk::accounts
