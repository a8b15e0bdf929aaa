/*
 * Keeps share links in the table `shares` and checks the folder paths they may name. Create makes
 * a token, stores its hash and hands the token back; Find hashes the token it is given and looks
 * for that hash among the rows that have not expired. Each call goes to the database and nothing
 * is remembered between calls.
 */
#include "accounts/share_store.hpp"

#include "accounts/sql_values.hpp"
#include "accounts/token.hpp"
#include "platform/json/writer.hpp"

namespace velk::accounts {

namespace {

constexpr std::size_t kLongestPath = 1024;

// The indexes follow the column order of the SELECT in List, so the two must change together.
Share ReadShare(const std::vector<sql::Value>& row) {
  Share share;
  share.id = UintOf(row[0]);
  share.file_id = UintOf(row[1]);
  share.storage_id = UintOf(row[2]);
  share.path = TextOf(row[3]);
  share.created_by = UintOf(row[4]);
  share.created_at = TimeOf(row[5]);
  // A NULL leaves expires_at unset, meaning never; TimeOf would turn it into a zero time and lose
  // that.
  if (const auto* at = row[6].If<time::Time>()) share.expires_at = *at;
  return share;
}

}  // namespace

std::optional<std::string> WhyNotSharedFolder(std::string_view path) {
  if (path.size() > kLongestPath) return "is longer than 1024 bytes";
  if (!json::IsValidUtf8(path)) return "is not UTF-8 text";
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') return "must be relative to the storage, without a leading \"/\"";
  if (path.back() != '/') return "must end in \"/\" (a folder)";
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return "must not hold a NUL or a backslash";
  // The final "/" is cut off first, or it would yield an empty last segment. "a/b/" is checked as
  // "a" and "b"; "a//" leaves "a/", whose second segment is empty and refused.
  for (std::string_view rest = path.substr(0, path.size() - 1);;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return "must not have empty, \".\" or \"..\" segments";
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

error::Result<std::string> ShareStore::Create(Share& share, std::optional<std::int64_t> expires_in) {
  std::string token = NewToken(kShareTokenBytes);
  share.created_at = NowSeconds();
  if (expires_in) share.expires_at = After(share.created_at, *expires_in);
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute(
          "INSERT INTO shares (token_hash, file_id, storage_id, path, created_by, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {sql::Value(TokenHash(token)), sql::Value(share.file_id), sql::Value(share.storage_id),
           sql::Value(share.path), sql::Value(share.created_by), sql::Value(share.created_at),
           share.expires_at ? sql::Value(*share.expires_at) : sql::Value()},
          out))
    return err.error;
  // The database assigns the id, and the caller needs it for the reply, which is why share is
  // taken by reference.
  share.id = out.last_insert_id;
  return token;
}

error::Result<std::vector<Share>> ShareStore::List() {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Query(
          "SELECT id, file_id, storage_id, path, created_by, created_at, expires_at FROM shares ORDER BY id", out))
    return err.error;
  std::vector<Share> shares;
  for (const auto& row : out.rows) shares.push_back(ReadShare(row));
  return shares;
}

error::Result<bool> ShareStore::Remove(std::uint64_t id) {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute("DELETE FROM shares WHERE id = ?", {sql::Value(id)}, out)) return err.error;
  return out.affected_rows > 0;
}

error::Result<std::optional<access::ShareScope>> ShareStore::Find(std::string_view token) {
  // Text that cannot be a token is answered as unknown without hashing it or asking the database.
  if (!LooksLikeToken(token)) return std::optional<access::ShareScope>();
  const std::string hash = TokenHash(token);
  sql::ResultSet out;
  // Expiry is part of the query: a link whose expires_at equals the current second is already
  // dead. The columns are in another order than in List, so ReadShare does not fit this row.
  if (sql::DbError err =
          pool_.Execute("SELECT token_hash, id, file_id, storage_id, path FROM shares WHERE token_hash = ? AND "
                        "(expires_at IS NULL OR expires_at > ?)",
                        {sql::Value(hash), sql::Value(NowSeconds())}, out))
    return err.error;
  if (out.rows.empty()) return std::optional<access::ShareScope>();
  const auto& row = out.rows.front();
  // The stored hash is compared once more, in time that does not show where two hashes differ.
  if (!ConstantTimeEquals(TextOf(row[0]), hash)) return std::optional<access::ShareScope>();
  return std::optional<access::ShareScope>(
      access::ShareScope{UintOf(row[1]), UintOf(row[2]), UintOf(row[3]), TextOf(row[4])});
}

}  // namespace velk::accounts
