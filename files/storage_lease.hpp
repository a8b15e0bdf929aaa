#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error/result.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::files {

/// The right to watch one storage and apply its changes, held by one velk instance at a time through a row of the
/// table `storage_leases` (storage_id, holder, expires_at). Times are the database server's, so the instances'
/// clocks need not agree.
class StorageLeases {
 public:
  /// How long a lease lasts unless renewed.
  static constexpr std::chrono::seconds kTerm{30};

  /// Leases taken on `pool` for the instance `holder` (a random name of at most 64 characters).
  StorageLeases(sql::Pool& pool, std::string holder) : pool_(pool), holder_(std::move(holder)) {}

  /// Creates the table when it is missing; safe to run again.
  error::Result<void> Migrate();
  /// Takes the lease of `storage` when it is free or expired, or renews it when this instance holds it: true when
  /// this instance holds it now, for `term` from now.
  error::Result<bool> TakeOrRenew(std::uint64_t storage, std::chrono::seconds term = kTerm);
  /// Gives the lease of `storage` up, when this instance holds it, so that another may take it at once.
  error::Result<void> Release(std::uint64_t storage);
  /// The instance's name.
  const std::string& Holder() const { return holder_; }

  /// A new random instance name.
  static std::string NewHolderName();

 private:
  sql::Pool& pool_;
  std::string holder_;
};

}  // namespace velk::files
