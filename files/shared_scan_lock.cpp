/*
 * Keeps scans of one storage apart across processes through a named lock of the database server,
 * which belongs to the session that took it, so the pooled connection stays with the object until
 * the destructor releases the lock on it.
 */
#include "files/shared_scan_lock.hpp"

#include <string>
#include <vector>

namespace velk::files {

namespace {

// The name must fit the server's 64 characters whatever the database is called.
constexpr std::string_view kTake = "SELECT GET_LOCK(CONCAT('velk_scan_', LEFT(SHA1(DATABASE()), 20), '_', ?), 0)";
// Must build the same name as kTake, which is at most 10 + 20 + 1 + 20 = 51 characters long.
constexpr std::string_view kRelease = "SELECT RELEASE_LOCK(CONCAT('velk_scan_', LEFT(SHA1(DATABASE()), 20), '_', ?))";

}  // namespace

error::Result<std::optional<SharedScanLock>> SharedScanLock::TryTake(sql::Pool& pool, std::uint64_t storage) {
  sql::PooledConnection conn;
  if (const sql::DbError failed = pool.Acquire(conn)) return failed.error;
  sql::ResultSet result;
  if (const sql::DbError failed = conn.Execute(kTake, {sql::Value(storage)}, result)) return failed.error;
  const sql::Value* taken = result.rows.empty() || result.rows[0].empty() ? nullptr : &result.rows[0][0];
  if (taken == nullptr || taken->IsNull())
    return error::Error("GET_LOCK of storage " + std::to_string(storage) + " failed");
  const std::int64_t* value = taken->If<std::int64_t>();
  if (value == nullptr || *value != 1) return std::optional<SharedScanLock>();
  return std::optional<SharedScanLock>(SharedScanLock(std::move(conn), storage));
}

SharedScanLock::~SharedScanLock() {
  if (!conn_) return;
  sql::ResultSet result;
  // Reused with the lock still held, the connection would keep the storage locked for other
  // sessions.
  if (conn_.Execute(kRelease, {sql::Value(storage_)}, result)) conn_->MarkBroken();
}

}  // namespace velk::files
