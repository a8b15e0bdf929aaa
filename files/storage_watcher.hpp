#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/change_debouncer.hpp"
#include "files/records.hpp"
#include "files/storage_lease.hpp"
#include "files/storage_roots.hpp"
#include "platform/error/result.hpp"
#include "platform/fs/tree_watcher.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::files {

/// The default of VELK_RESCAN_INTERVAL: seconds between rescans of a storage that cannot be watched.
inline constexpr std::chrono::seconds kDefaultRescanInterval{3600};

/// How one storage follows its disk, as the health probe names it.
enum class WatchState {
  kOff,          ///< watching is turned off
  kNotHolder,    ///< another instance holds the storage's lease (or it has not been taken yet)
  kWatching,     ///< inotify follows it
  kRescanning,   ///< it cannot be watched (no watches left, a remote file system): rescanned periodically
  kRootMissing,  ///< its root is gone (deleted, unmounted); its records are kept until it returns
};

/// The name of a state in the health probe's body: "off", "not holder", "watching", "rescanning", "root missing".
std::string_view WatchStateName(WatchState state);

/// How one resync ended, as far as the watcher acts on it.
enum class ResyncStatus {
  kDone,
  kBusy,         ///< another sync of the storage runs (here, or in another instance): tried again later
  kRootMissing,  ///< the storage's directory cannot be read: nothing was changed
  kStorageGone,  ///< the storage is no longer live
  kFailed,       ///< the database failed, or the storage may not be walked: tried again later
};

/// What a resync gives.
struct ResyncOutcome {
  ResyncStatus status = ResyncStatus::kDone;
  std::string problem;  ///< for the log, when not kDone
};

/// Brings the catalogue of `storage` in line with its disk below `subtree` ("" for the whole storage, otherwise a
/// relative directory ending in "/"), keeping other syncs of the storage out meanwhile; ends early once `stop` is
/// set (the watcher stops). Runs on the watcher's thread.
using Resync = std::function<ResyncOutcome(const Storage& storage, const std::string& subtree,
                                           const std::shared_ptr<const std::atomic<bool>>& stop)>;

/// How storages are watched.
struct WatchOptions {
  bool enabled = true;                                            ///< VELK_WATCH
  std::chrono::seconds rescan_interval = kDefaultRescanInterval;  ///< VELK_RESCAN_INTERVAL; 0: no periodic rescans
  DebounceTimes debounce;                                         ///< how long changes settle
  std::chrono::milliseconds list_every{2000};                     ///< how often the live storages are read again
  std::chrono::milliseconds renew_every{10000};                   ///< how often held leases are renewed
  std::chrono::seconds lease_term = StorageLeases::kTerm;         ///< how long a lease lasts unless renewed
  std::chrono::milliseconds root_check_every{2000};               ///< how often a missing root is looked for
  StorageRoots roots;           ///< storages outside them are left alone (the scan refuses them too)
  fs::TreeWatcherOptions tree;  ///< how the watchers reach the kernel
  /// statfs's f_type of a storage's directory; unset: fs::FileSystemTypeOf. Tests stand in for remote file systems.
  std::function<std::int64_t(const std::string&)> file_system_type;
};

/// One storage's state.
struct StorageWatchState {
  std::uint64_t storage = 0;
  WatchState state = WatchState::kOff;
};

/// What the metrics show.
struct WatchFigures {
  std::uint64_t watches = 0;      ///< inotify watches in use
  std::uint64_t overflows = 0;    ///< event queue overflows
  std::uint64_t rescans = 0;      ///< syncs of a whole storage (start-up, overflow, periodic, root returned)
  std::uint64_t syncs = 0;        ///< syncs of changed subtrees
  std::uint64_t leases_held = 0;  ///< storages whose lease this instance holds
};

/// Keeps the catalogue of every live storage inside the storage roots in line with its disk: the instance holding a
/// storage's lease syncs it once, then watches it and syncs the subtrees that changed once they settle; where watching
/// cannot serve it rescans every `rescan_interval`. A missing root stops the storage's syncs until it returns. Two
/// threads of its own: one watches and syncs, one keeps the leases.
class StorageWatcher {
 public:
  /// Watches the storages of `db`, leasing them on `pool` (the one under `db`), applying changes by `resync`.
  StorageWatcher(orm::DB& db, sql::Pool& pool, Resync resync, WatchOptions options);
  /// Stops.
  ~StorageWatcher();
  StorageWatcher(const StorageWatcher&) = delete;
  StorageWatcher& operator=(const StorageWatcher&) = delete;

  /// Creates the lease table when it is missing.
  error::Result<void> Migrate() { return leases_.Migrate(); }
  /// Starts the threads; the service serves meanwhile.
  void Start();
  /// Stops the threads and the watches and gives the held leases up. Safe to call twice.
  void Stop();
  /// Storages were created, moved or deleted: read them again now.
  void Poke();

  /// Every known storage's state, by ID.
  std::vector<StorageWatchState> States() const;
  /// The figures for the metrics.
  WatchFigures Figures() const;
  /// The instance's lease holder name.
  const std::string& Holder() const { return leases_.Holder(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry;
  class Observer;
  struct Watch;

  bool TryLockBriefly(std::unique_lock<std::mutex>& lock) const;
  void Work();
  void KeepLeases();
  void Reconcile(std::vector<Storage> live, std::vector<std::unique_ptr<Watch>>& retired,
                 std::vector<std::uint64_t>& released);
  void Step(Entry& e, Clock::time_point now, std::vector<std::unique_ptr<Watch>>& retired);
  void StartWatching(Entry& e, Clock::time_point now);
  void Apply(std::uint64_t storage, const std::vector<std::string>& subtrees, bool whole);
  void NoteChange(std::uint64_t storage, std::string_view subtree);
  void NoteRescan(std::uint64_t storage, std::string_view subtree, fs::RescanReason reason);
  void NoteRootGone(std::uint64_t storage);

  orm::DB& db_;
  StorageLeases leases_;
  sql::Pool& pool_;
  Resync resync_;
  WatchOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable lease_work_;
  bool stopping_ = false;
  std::shared_ptr<std::atomic<bool>> stop_syncs_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> list_now_{true};
  bool renew_now_ = true;
  std::map<std::uint64_t, std::unique_ptr<Entry>> entries_;
  ChangeDebouncer debouncer_;
  std::uint64_t overflows_ = 0;
  std::uint64_t rescans_ = 0;
  std::uint64_t syncs_ = 0;
  // What States and Figures gave last, given again when the lock is not to be had at once.
  mutable std::mutex last_mutex_;
  mutable std::vector<StorageWatchState> last_states_;
  mutable WatchFigures last_figures_;
  std::thread worker_;
  std::thread lease_keeper_;
};

}  // namespace velk::files
