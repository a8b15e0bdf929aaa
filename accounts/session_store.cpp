/*
 * Keeps login sessions in the database under a hash of their token, with a short-lived memory of
 * recent lookups in front. Find answers from that memory while an entry is fresh, and otherwise
 * reads the session with its user and pushes the expiry forward. End and EndAllOf remove from both
 * places. mutex_ guards the memory only and is not held during database calls.
 */
#include "accounts/session_store.hpp"

#include <vector>

#include "accounts/sql_values.hpp"
#include "accounts/token.hpp"

namespace velk::accounts {

namespace {

// Beyond this many remembered sessions the memory starts again empty: a bound, not a policy.
constexpr std::size_t kMostCached = 10'000;

}  // namespace

// The token itself is returned once and not stored; the table holds only its hash, which cannot be
// turned back into a cookie.
error::Result<std::string> SessionStore::Start(std::uint64_t user_id) {
  std::string token = NewToken(kSessionTokenBytes);
  const time::Time now = NowSeconds();
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute(
          "INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?)",
          {sql::Value(TokenHash(token)), sql::Value(user_id), sql::Value(now), sql::Value(now),
           sql::Value(After(now, idle_.count()))},
          out))
    return err.error;
  // Sessions past their idle time go a few at a time, as new ones come.
  sql::ResultSet removed;
  // Capped at 100 rows, so no single login pays for a large cleanup.
  if (sql::DbError err =
          pool_.Execute("DELETE FROM sessions WHERE expires_at <= ? LIMIT 100", {sql::Value(now)}, removed))
    return err.error;
  return token;
}

error::Result<std::optional<SessionUser>> SessionStore::Find(const std::string& token) {
  // Text that cannot be a token is answered as "no session" without hashing or a query.
  if (!LooksLikeToken(token)) return std::optional<SessionUser>();
  const std::string hash = TokenHash(token);
  // The steady clock measures the age of a remembered entry, unaffected by clock changes; the
  // expiry in the table needs wall time, taken below.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(hash); it != cache_.end()) {
      // A hit skips the table, so role, storages and expiry are as of the last read, at most
      // cache_validity_ old.
      if (now - it->second.fetched < cache_validity_) return std::optional<SessionUser>(it->second.user);
      cache_.erase(it);
    }
  }
  const time::Time wall = NowSeconds();
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute(
          "SELECT s.token_hash, u.id, u.name, u.role, u.storages FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.token_hash = ? AND s.expires_at > ?",
          {sql::Value(hash), sql::Value(wall)}, out))
    return err.error;
  // Covers an unknown token, an expired session and, through the join, a session whose user is
  // gone.
  if (out.rows.empty()) return std::optional<SessionUser>();
  const auto& row = out.rows.front();
  // The key matched by the index is compared once more, in constant time.
  if (!ConstantTimeEquals(TextOf(row[0]), hash)) return std::optional<SessionUser>();
  // A role that cannot be parsed falls back to viewer, the one with fewer rights.
  SessionUser user{UintOf(row[1]), TextOf(row[2]), ParseRole(TextOf(row[3])).value_or(Role::kViewer),
                   ParseStoragesText(OptionalTextOf(row[4]))};
  // Extended at most once per cache validity, not on every request.
  sql::ResultSet touched;
  // The idle time restarts from now: with 30 days of it, a session used on day 10 runs to day 40.
  if (sql::DbError err =
          pool_.Execute("UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE token_hash = ?",
                        {sql::Value(wall), sql::Value(After(wall, idle_.count())), sql::Value(hash)}, touched))
    return err.error;
  {
    std::lock_guard lock(mutex_);
    // Clearing before the insert keeps the map at 10,000 entries at most; those dropped are just
    // read from the table again.
    if (cache_.size() >= kMostCached) cache_.clear();
    // Stamped with the time taken before the query, so a slow query shortens the entry's life
    // rather than stretching it.
    cache_[hash] = Cached{user, now};
  }
  return std::optional<SessionUser>(std::move(user));
}

error::Result<void> SessionStore::End(const std::string& token) {
  const std::string hash = TokenHash(token);
  {
    std::lock_guard lock(mutex_);
    // Without this a remembered entry would go on answering Find after the row is gone, until its
    // validity ran out.
    cache_.erase(hash);
  }
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute("DELETE FROM sessions WHERE token_hash = ?", {sql::Value(hash)}, out))
    return err.error;
  return {};
}

error::Result<void> SessionStore::EndAllOf(std::uint64_t user_id) {
  {
    std::lock_guard lock(mutex_);
    // The map is keyed by token hash, so finding a user's sessions takes a scan of all entries,
    // which kMostCached bounds.
    std::erase_if(cache_, [user_id](const auto& entry) { return entry.second.user.user_id == user_id; });
  }
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute("DELETE FROM sessions WHERE user_id = ?", {sql::Value(user_id)}, out))
    return err.error;
  return {};
}

}  // namespace velk::accounts
