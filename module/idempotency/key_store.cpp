/*
 * Keeps replies in a database table under (caller, key) and, in memory, the keys whose request is
 * running in this process. A reply arrives in two steps, Record in the create's transaction and
 * StoreBody afterwards, or at once through StoreWhole; Find returns it until it expires. Migrate
 * comes first, since the other statements need the table. One background thread deletes expired
 * rows; mutex_ guards its flags and the running keys, but is not held during its queries.
 */
#include "module/idempotency/key_store.hpp"

#include <sodium.h>

#include <utility>

namespace velk::idempotency {

namespace {

// Binary key columns compare byte by byte, so "Ab" and "ab" are two keys. The primary key also
// settles races between processes, whose sets of running keys are separate.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS idempotency_keys ("
    "caller VARBINARY(255) NOT NULL, "
    "idempotency_key VARBINARY(255) NOT NULL, "
    "fingerprint BINARY(32) NOT NULL, "
    "status SMALLINT UNSIGNED NOT NULL, "
    "location VARCHAR(2048) NOT NULL DEFAULT '', "
    "resource_id BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "body MEDIUMBLOB NULL, "
    "expires_at DATETIME NOT NULL, "
    "PRIMARY KEY (caller, idempotency_key), "
    "KEY idx_idempotency_keys_expires_at (expires_at)"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

// Expired rows are removed in bounded batches so that no statement holds many locks.
constexpr std::string_view kRemoveExpired =
    "DELETE FROM idempotency_keys WHERE expires_at <= UTC_TIMESTAMP() ORDER BY expires_at LIMIT 1000";

constexpr auto kRemovalInterval = std::chrono::minutes(10);

error::Result<void> Outcome(const sql::DbError& err) {
  if (err) return err.error;
  return {};
}

}  // namespace

KeyStore::KeyStore(sql::Pool& pool, std::chrono::seconds lifetime) : pool_(pool), lifetime_(lifetime) {
  // Picks the fastest implementations; hashing works without them, so its outcome does not matter.
  [[maybe_unused]] const int sodium_ready = sodium_init();
}

KeyStore::~KeyStore() {
  {
    // Set under the mutex so that the remover cannot miss it between testing stopping_ and going
    // to sleep. The block ends before JoinAll because the remover needs the mutex to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  remover_.JoinAll();
}

error::Result<void> KeyStore::Migrate() {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Query(kCreateTable, out)) return err.error;
  // Keys left by an earlier run are removed too, whether or not a keyed request comes.
  std::lock_guard lock(mutex_);
  StartRemoving();
  return {};
}

error::Result<std::optional<StoredReply>> KeyStore::Find(const std::string& caller, const std::string& key) {
  sql::ResultSet out;
  if (sql::DbError err =
          pool_.Execute("SELECT fingerprint, status, location, resource_id, body, expires_at > UTC_TIMESTAMP() "
                        "FROM idempotency_keys WHERE caller = ? AND idempotency_key = ?",
                        {sql::Value(caller), sql::Value(key)}, out))
    return err.error;
  if (out.rows.empty()) return std::optional<StoredReply>();
  const std::vector<sql::Value>& row = out.rows.front();
  // The database clock, which also set expires_at, judges expiry; a value that is not a signed
  // integer counts as expired.
  const std::int64_t* live = row[5].If<std::int64_t>();
  if (live == nullptr || *live == 0) {
    sql::ResultSet removed;
    // The expiry test is repeated so that a fresh row stored under this key since the SELECT
    // survives.
    if (sql::DbError err = pool_.Execute(
            "DELETE FROM idempotency_keys WHERE caller = ? AND idempotency_key = ? AND expires_at <= UTC_TIMESTAMP()",
            {sql::Value(caller), sql::Value(key)}, removed))
      return err.error;
    return std::optional<StoredReply>();
  }
  StoredReply reply;
  if (const std::string* text = row[0].If<std::string>()) reply.fingerprint = *text;
  if (const std::uint64_t* status = row[1].If<std::uint64_t>()) reply.status = static_cast<int>(*status);
  if (const std::int64_t* status = row[1].If<std::int64_t>()) reply.status = static_cast<int>(*status);
  if (const std::string* text = row[2].If<std::string>()) reply.location = *text;
  if (const std::uint64_t* id = row[3].If<std::uint64_t>()) reply.resource_id = *id;
  // A NULL body leaves reply.body unset, which tells a reply still without its body from one whose
  // body is empty.
  if (const std::string* body = row[4].If<std::string>()) reply.body = *body;
  return std::optional<StoredReply>(std::move(reply));
}

orm::Statement KeyStore::Record(const std::string& caller, const std::string& key, const std::string& fingerprint,
                                int status, const std::string& location, std::uint64_t resource_id) const {
  // A plain INSERT fails on a key already stored, and so fails the transaction that would make a
  // second record.
  return orm::Statement{
      "INSERT INTO idempotency_keys (caller, idempotency_key, fingerprint, status, location, resource_id, "
      "expires_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP() + INTERVAL ? SECOND)",
      {sql::Value(caller), sql::Value(key), sql::Value(fingerprint), sql::Value(status), sql::Value(location),
       sql::Value(resource_id), sql::Value(static_cast<std::int64_t>(lifetime_.count()))}};
}

error::Result<void> KeyStore::StoreBody(const std::string& caller, const std::string& key, const std::string& body) {
  sql::ResultSet out;
  return Outcome(pool_.Execute("UPDATE idempotency_keys SET body = ? WHERE caller = ? AND idempotency_key = ?",
                               {sql::Value(body), sql::Value(caller), sql::Value(key)}, out));
}

error::Result<void> KeyStore::StoreWhole(const std::string& caller, const std::string& key,
                                         const std::string& fingerprint, int status, const std::string& body) {
  sql::ResultSet out;
  // IGNORE turns a duplicate key into a success that changes nothing; location and resource_id
  // take their column defaults.
  return Outcome(pool_.Execute(
      "INSERT IGNORE INTO idempotency_keys (caller, idempotency_key, fingerprint, status, body, expires_at) "
      "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP() + INTERVAL ? SECOND)",
      {sql::Value(caller), sql::Value(key), sql::Value(fingerprint), sql::Value(status), sql::Value(body),
       sql::Value(static_cast<std::int64_t>(lifetime_.count()))},
      out));
}

error::Result<std::uint64_t> KeyStore::RemoveExpired() {
  std::uint64_t removed = 0;
  for (;;) {
    sql::ResultSet out;
    if (sql::DbError err = pool_.Query(kRemoveExpired, out)) return err.error;
    removed += out.affected_rows;
    // A short batch means no expired row is left: 2300 rows go as 1000, 1000 and 300. The number
    // must match the LIMIT in kRemoveExpired.
    if (out.affected_rows < 1000) return removed;
  }
}

bool KeyStore::Hold(const std::string& caller, const std::string& key) {
  std::lock_guard lock(mutex_);
  return running_.emplace(caller, key).second;
}

void KeyStore::Release(const std::string& caller, const std::string& key) {
  std::lock_guard lock(mutex_);
  running_.erase({caller, key});
  // The request may have stored its key by now.
  ++releases_;
  StartRemoving();
}

void KeyStore::StartRemoving() {
  // Allows one remover at a time, and none once the destructor has begun to stop it.
  if (removing_ || stopping_) return;
  removing_ = true;
  remover_.Start([this] { RemoveInBackground(); });
}

bool KeyStore::AnyKeyLeft() {
  sql::ResultSet out;
  if (pool_.Query("SELECT 1 FROM idempotency_keys LIMIT 1", out)) return true;
  return !out.rows.empty();
}

void KeyStore::RemoveInBackground() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Read before the table is checked: if releases_ goes from 4 to 5 during the queries, the
    // released key may have been missed, so the loop goes on even when the table looked empty.
    const std::uint64_t releases_before = releases_;
    lock.unlock();
    // A failure is tried again at the next interval; a key past its time is ignored by Find meanwhile.
    (void)RemoveExpired();
    const bool left = AnyKeyLeft();
    lock.lock();
    if (stopping_ || (!left && releases_ == releases_before)) break;
    if (stop_signal_.wait_for(lock, kRemovalInterval, [this] { return stopping_; })) break;
  }
  // Cleared under the same lock as the decision to end, so a later Release sees it and starts a
  // new thread.
  removing_ = false;
}

}  // namespace velk::idempotency
