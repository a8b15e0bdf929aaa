#include "files/storage_lease.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <random>

#include "platform/sql/pool.hpp"

namespace velk::files {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS storage_leases (storage_id BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
    "holder VARCHAR(64) NOT NULL, expires_at DATETIME(3) NOT NULL) DEFAULT CHARSET=utf8mb4 "
    "COLLATE=utf8mb4_general_ci";

// One statement takes a free lease (no row), takes over an expired one, renews our own, and leaves another
// instance's live lease alone: the row's lock orders instances that try at once, and the loser sees the winner's
// row. The assignments run left to right, so `expires_at` is moved only when `holder` is (now) ours.
//
// On a Galera cluster this holds as long as one node takes the writes (the scale-out set-up routes every write to
// one node): that node's row locks order the statements exactly as a single server does, and the other nodes
// apply its writes in the same order. Were two nodes written at once, certification would fail one of two
// conflicting statements with a deadlock error, which reads here as "not taken": never two holders.
constexpr std::string_view kTake =
    "INSERT INTO storage_leases (storage_id, holder, expires_at) VALUES (?, ?, NOW(3) + INTERVAL ? SECOND) "
    "ON DUPLICATE KEY UPDATE holder = IF(holder = VALUES(holder) OR expires_at < NOW(3), VALUES(holder), holder), "
    "expires_at = IF(holder = VALUES(holder), VALUES(expires_at), expires_at)";
constexpr std::string_view kHolder = "SELECT holder FROM storage_leases WHERE storage_id = ?";
constexpr std::string_view kRelease = "DELETE FROM storage_leases WHERE storage_id = ? AND holder = ?";

}  // namespace

error::Result<void> StorageLeases::Migrate() {
  sql::ResultSet result;
  if (const sql::DbError failed = pool_.Query(kCreate, result)) return failed.error;
  return {};
}

error::Result<bool> StorageLeases::TakeOrRenew(std::uint64_t storage, std::chrono::seconds term) {
  sql::ResultSet result;
  if (const sql::DbError failed = pool_.Execute(
          kTake, {sql::Value(storage), sql::Value(holder_), sql::Value(static_cast<std::int64_t>(term.count()))},
          result))
    return failed.error;
  sql::ResultSet held;
  if (const sql::DbError failed = pool_.Execute(kHolder, {sql::Value(storage)}, held)) return failed.error;
  if (held.rows.empty() || held.rows[0].empty()) return false;
  const std::string* holder = held.rows[0][0].If<std::string>();
  return holder != nullptr && *holder == holder_;
}

error::Result<void> StorageLeases::Release(std::uint64_t storage) {
  sql::ResultSet result;
  if (const sql::DbError failed = pool_.Execute(kRelease, {sql::Value(storage), sql::Value(holder_)}, result))
    return failed.error;
  return {};
}

std::string StorageLeases::NewHolderName() {
  std::array<unsigned char, 12> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

}  // namespace velk::files
