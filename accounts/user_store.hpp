#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/user.hpp"
#include "platform/error/result.hpp"
#include "platform/sql/pool.hpp"

namespace velk::accounts {

/// Server error number of a duplicate unique key.
inline constexpr unsigned kDuplicateKey = 1062;

/// The tables of accounts (users, sessions, login failures, shares) and the user rows, on a pool that outlives it.
class UserStore {
 public:
  explicit UserStore(sql::Pool& pool) : pool_(pool) {}

  /// Creates the missing tables.
  error::Result<void> Migrate();

  /// Stores `user` (its id and times are set); a name taken, ignoring case, fails with number kDuplicateKey.
  sql::DbError Add(User& user);
  /// Every user, by id.
  error::Result<std::vector<User>> List();
  /// The user with this id, or nullopt.
  error::Result<std::optional<User>> FindByID(std::uint64_t id);
  /// The user with this name (ignoring case), or nullopt.
  error::Result<std::optional<User>> FindByName(const std::string& name);
  /// Writes name, hash, role and storages of `user` (found by id); the times are updated.
  sql::DbError Update(User& user);
  /// Removes the user and its sessions; false when there was none.
  error::Result<bool> Remove(std::uint64_t id);

 private:
  error::Result<std::optional<User>> FindWhere(const char* condition, sql::Value param);

  sql::Pool& pool_;
};

}  // namespace velk::accounts
