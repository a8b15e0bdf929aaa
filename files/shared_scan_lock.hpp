#pragma once

#include <cstdint>
#include <optional>

#include "platform/error/result.hpp"
#include "platform/sql/pool.hpp"

namespace velk::files {

/// The database server's named lock on the scan of one storage, held on a connection of its own while the scan
/// runs, so that velk processes sharing one database scan a storage one at a time. Released when it leaves scope,
/// and by the server when the connection ends. Move-only.
class SharedScanLock {
 public:
  /// Takes the lock of `storage` in the current database without waiting: the lock, or nullopt when another
  /// connection holds it.
  static error::Result<std::optional<SharedScanLock>> TryTake(sql::Pool& pool, std::uint64_t storage);

  SharedScanLock(SharedScanLock&&) noexcept = default;
  SharedScanLock& operator=(SharedScanLock&&) = delete;
  /// Releases the lock; a connection on which that fails is closed instead of being reused.
  ~SharedScanLock();

 private:
  SharedScanLock(sql::PooledConnection conn, std::uint64_t storage) : conn_(std::move(conn)), storage_(storage) {}

  sql::PooledConnection conn_;
  std::uint64_t storage_;
};

}  // namespace velk::files
