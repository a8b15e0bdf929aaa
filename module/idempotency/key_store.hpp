#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/error/result.hpp"
#include "platform/io/on_demand_threads.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::idempotency {

/// A reply stored under an idempotency key.
struct StoredReply {
  std::string fingerprint;          ///< the hash of the request that made it (32 bytes)
  int status = 0;                   ///< its status
  std::string location;             ///< its Location, empty when none
  std::uint64_t resource_id = 0;    ///< the record it made, 0 when none
  std::optional<std::string> body;  ///< its body; nullopt when the record was committed but the reply not stored
};

/// Where idempotency keys live: the table `idempotency_keys` of this project's own, one row per (caller, key) for
/// `lifetime`, and the keys whose first request is running in this process.
class KeyStore {
 public:
  /// Keys on `pool` (which must outlive the store), each kept for `lifetime`. Expired ones are removed by a thread
  /// that starts with Migrate and with each Release, and runs for as long as the table holds keys.
  KeyStore(sql::Pool& pool, std::chrono::seconds lifetime);
  /// Stops the removal thread.
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  /// Creates the table when it is missing; then starts removing expired keys.
  error::Result<void> Migrate();

  /// The unexpired reply stored for (caller, key), nullopt when none; an expired one is removed.
  error::Result<std::optional<StoredReply>> Find(const std::string& caller, const std::string& key);
  /// The INSERT that records a reply's status, Location and record for (caller, key), for the transaction that
  /// makes the record: the key is then stored exactly when the record is. Its body follows with StoreBody.
  orm::Statement Record(const std::string& caller, const std::string& key, const std::string& fingerprint, int status,
                        const std::string& location, std::uint64_t resource_id) const;
  /// Stores the body of a reply recorded with Record.
  error::Result<void> StoreBody(const std::string& caller, const std::string& key, const std::string& body);
  /// Stores a whole reply of a request that made no record of its own; a key already stored is kept as it is.
  error::Result<void> StoreWhole(const std::string& caller, const std::string& key, const std::string& fingerprint,
                                 int status, const std::string& body);
  /// Removes expired keys; the number removed.
  error::Result<std::uint64_t> RemoveExpired();

  /// Marks (caller, key) as running in this process; false when it already is.
  bool Hold(const std::string& caller, const std::string& key);
  /// Ends Hold.
  void Release(const std::string& caller, const std::string& key);

 private:
  void RemoveInBackground();
  // True when the table may still hold keys (also when the database could not say).
  bool AnyKeyLeft();
  // Runs with mutex_ held.
  void StartRemoving();

  sql::Pool& pool_;
  std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> running_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  bool removing_ = false;       // the remover thread is running
  std::uint64_t releases_ = 0;  // a key released while the remover decides to end keeps it running
  io::OnDemandThreads remover_{"key-remover"};
};

}  // namespace velk::idempotency
