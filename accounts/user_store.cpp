/*
 * Creates the account tables and reads and writes the rows of `users`. Reads share one column list
 * and ReadUser; the look-ups by ID and by name both go through FindWhere. Add and Update stamp the
 * times themselves and return the raw sql::DbError, because their callers need its number to tell
 * a duplicate name from other failures.
 */
#include "accounts/user_store.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "accounts/sql_values.hpp"

namespace velk::accounts {

namespace {

// The table collation compares names ignoring case, so the unique key does too.
constexpr std::array<std::string_view, 4> kTables = {
    "CREATE TABLE IF NOT EXISTS users ("
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, "
    "password_hash VARCHAR(255) NOT NULL, "
    "role VARCHAR(16) NOT NULL, "
    "storages TEXT NULL, "
    "created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, "
    "PRIMARY KEY (id), "
    "UNIQUE KEY idx_users_name (name)"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
    "CREATE TABLE IF NOT EXISTS sessions ("
    "token_hash BINARY(32) NOT NULL, "
    "user_id BIGINT UNSIGNED NOT NULL, "
    "created_at DATETIME NOT NULL, "
    "last_seen_at DATETIME NOT NULL, "
    "expires_at DATETIME NOT NULL, "
    "PRIMARY KEY (token_hash), "
    "KEY idx_sessions_user_id (user_id)"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
    "CREATE TABLE IF NOT EXISTS login_failures ("
    "subject VARCHAR(128) NOT NULL, "
    "failed_at DATETIME NOT NULL, "
    "KEY idx_login_failures_subject (subject, failed_at), "
    "KEY idx_login_failures_failed_at (failed_at)"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
    "CREATE TABLE IF NOT EXISTS shares ("
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "token_hash BINARY(32) NOT NULL, "
    "file_id BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "storage_id BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "path VARCHAR(1024) NOT NULL DEFAULT '', "
    "created_by BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "created_at DATETIME NOT NULL, "
    "expires_at DATETIME NULL, "
    "PRIMARY KEY (id), "
    "UNIQUE KEY idx_shares_token_hash (token_hash)"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
};

// ReadUser picks columns by position, so this order and its indexes must agree. The trailing space
// lets a condition or ORDER BY be appended directly.
constexpr std::string_view kColumns =
    "SELECT id, name, password_hash, role, storages, created_at, updated_at FROM users ";

User ReadUser(const std::vector<sql::Value>& row) {
  User user;
  user.id = UintOf(row[0]);
  user.name = TextOf(row[1]);
  user.password_hash = TextOf(row[2]);
  // An unknown role in the table reads as viewer, the lesser of the two.
  user.role = ParseRole(TextOf(row[3])).value_or(Role::kViewer);
  user.storages = ParseStoragesText(OptionalTextOf(row[4]));
  user.created_at = TimeOf(row[5]);
  user.updated_at = TimeOf(row[6]);
  return user;
}

sql::Value StoragesValue(const User& user) {
  const auto text = StoragesText(user.storages);
  // NULL and "" differ in this column: NULL grants every storage, "" is an empty list.
  return text ? sql::Value(*text) : sql::Value();
}

}  // namespace

error::Result<void> UserStore::Migrate() {
  // Each statement does nothing when its table exists, so running them again is harmless, but an
  // edit to a statement does not alter a table already there. The first failure stops the loop and
  // leaves the tables created before it.
  for (const std::string_view statement : kTables) {
    sql::ResultSet out;
    if (sql::DbError err = pool_.Query(statement, out)) return err.error;
  }
  return {};
}

sql::DbError UserStore::Add(User& user) {
  // One reading of the clock serves both columns, so a new user has equal times.
  user.created_at = user.updated_at = NowSeconds();
  sql::ResultSet out;
  sql::DbError err = pool_.Execute(
      "INSERT INTO users (name, password_hash, role, storages, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {sql::Value(user.name), sql::Value(user.password_hash), sql::Value(RoleName(user.role)), StoragesValue(user),
       sql::Value(user.created_at), sql::Value(user.updated_at)},
      out);
  // On failure user.id keeps its old value, so it must not be used before the error is checked.
  if (!err) user.id = out.last_insert_id;
  return err;
}

error::Result<std::vector<User>> UserStore::List() {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Query(std::string(kColumns) + "ORDER BY id", out)) return err.error;
  std::vector<User> users;
  users.reserve(out.rows.size());
  for (const auto& row : out.rows) users.push_back(ReadUser(row));
  return users;
}

// The condition becomes part of the SQL text and must be a constant with a single "?"; the value
// travels only as a bound parameter.
error::Result<std::optional<User>> UserStore::FindWhere(const char* condition, sql::Value param) {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute(std::string(kColumns) + condition, {std::move(param)}, out)) return err.error;
  if (out.rows.empty()) return std::optional<User>();
  // One row is enough: the conditions used are on id and name, and both are unique.
  return std::optional<User>(ReadUser(out.rows.front()));
}

error::Result<std::optional<User>> UserStore::FindByID(std::uint64_t id) { return FindWhere("WHERE id = ?", id); }

error::Result<std::optional<User>> UserStore::FindByName(const std::string& name) {
  // The column's collation ignores case, so "ANNA" finds the user stored as "anna".
  return FindWhere("WHERE name = ?", name);
}

sql::DbError UserStore::Update(User& user) {
  // The new time is also written into the caller's object. created_at is left out of the statement
  // and keeps its value.
  user.updated_at = NowSeconds();
  sql::ResultSet out;
  // An id that matches no row is not reported as an error, so success does not prove that the user
  // still exists.
  return pool_.Execute(
      "UPDATE users SET name = ?, password_hash = ?, role = ?, storages = ?, updated_at = ? WHERE id = ?",
      {sql::Value(user.name), sql::Value(user.password_hash), sql::Value(RoleName(user.role)), StoragesValue(user),
       sql::Value(user.updated_at), sql::Value(user.id)},
      out);
}

error::Result<bool> UserStore::Remove(std::uint64_t id) {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute("DELETE FROM users WHERE id = ?", {sql::Value(id)}, out)) return err.error;
  // Taken from the first statement alone: the result says whether a user was removed, however many
  // sessions went with it.
  const bool removed = out.affected_rows > 0;
  sql::ResultSet sessions;
  // The sessions table declares no foreign key, so the database would not delete these rows along
  // with the user.
  if (sql::DbError err = pool_.Execute("DELETE FROM sessions WHERE user_id = ?", {sql::Value(id)}, sessions))
    return err.error;
  return removed;
}

}  // namespace velk::accounts
