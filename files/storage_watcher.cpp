#include "files/storage_watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/fs/real_path.hpp"
#include "platform/io/on_demand_threads.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::files {

namespace {

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

}  // namespace

std::string_view WatchStateName(WatchState state) {
  switch (state) {
    case WatchState::kOff:
      return "off";
    case WatchState::kNotHolder:
      return "not holder";
    case WatchState::kWatching:
      return "watching";
    case WatchState::kRescanning:
      return "rescanning";
    case WatchState::kRootMissing:
      return "root missing";
  }
  return "off";
}

// Hands a tree watcher's reports to the storage watcher, under the storage's ID.
class StorageWatcher::Observer final : public fs::TreeObserver {
 public:
  Observer(StorageWatcher& owner, std::uint64_t storage) : owner_(owner), storage_(storage) {}
  void Changed(std::string_view subtree) override { owner_.NoteChange(storage_, subtree); }
  void MustRescan(std::string_view subtree, fs::RescanReason reason) override {
    owner_.NoteRescan(storage_, subtree, reason);
  }
  void RootGone() override { owner_.NoteRootGone(storage_); }

 private:
  StorageWatcher& owner_;
  std::uint64_t storage_;
};

// A tree watcher and the observer it reports to, which must outlive it.
struct StorageWatcher::Watch {
  Watch(StorageWatcher& owner, std::uint64_t storage) : observer(owner, storage) {}
  Observer observer;
  std::unique_ptr<fs::TreeWatcher> tree;
};

struct StorageWatcher::Entry {
  Storage storage;
  bool holder = false;
  Clock::time_point renewed;
  WatchState state = WatchState::kNotHolder;
  bool started = false;  // watching or rescanning has begun since the lease was taken or the root came back
  std::unique_ptr<Watch> watch;
  bool root_gone = false;        // the watcher saw the root go
  bool no_watches = false;       // the watcher ran out of watches
  bool watches_ran_out = false;  // rescanning because of that: watching is tried again at each rescan
  bool no_watches_said = false;  // the log was told
  bool mount_point = false;      // the root was the top of a file system when watching began
  bool whole_due = false;        // a sync of the whole storage is owed
  bool overflow_said = false;    // the log was told of an overflow
  bool missing_said = false;     // the log was told the root is missing, and no sync succeeded since
  Clock::time_point next_rescan;
  Clock::time_point next_root_check;
};

StorageWatcher::StorageWatcher(orm::DB& db, sql::Pool& pool, Resync resync, WatchOptions options)
    : db_(db),
      leases_(pool, StorageLeases::NewHolderName()),
      pool_(pool),
      resync_(std::move(resync)),
      options_(std::move(options)),
      debouncer_(options_.debounce) {}

StorageWatcher::~StorageWatcher() { Stop(); }

void StorageWatcher::Start() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable() || stopping_) return;
  worker_ = std::thread([this] { Work(); });
  if (options_.enabled) lease_keeper_ = std::thread([this] { KeepLeases(); });
}

void StorageWatcher::Stop() {
  std::vector<std::unique_ptr<Watch>> retired;
  std::vector<std::uint64_t> held;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  lease_work_.notify_all();
  // A sync in progress ends early rather than holding the shutdown up.
  stop_syncs_->store(true);
  if (worker_.joinable()) worker_.join();
  if (lease_keeper_.joinable()) lease_keeper_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_) {
      if (e->watch) retired.push_back(std::move(e->watch));
      if (e->holder) held.push_back(id);
      e->holder = false;
    }
  }
  retired.clear();
  // Given up rather than left to expire, so that another instance takes over at once.
  for (const std::uint64_t id : held) (void)leases_.Release(id);
}

void StorageWatcher::Poke() {
  // Called from request handlers: never waits for the lock. A wake-up missed while the worker is about to sleep
  // costs at most one listing interval.
  list_now_.store(true);
  work_.notify_all();
}

bool StorageWatcher::TryLockBriefly(std::unique_lock<std::mutex>& lock) const {
  // The worker holds the lock only briefly, unless a stat of a hung remote file system holds it up: the probe then
  // answers from the last figures rather than wait with it.
  for (int tries = 0; tries < 50; ++tries) {
    if (lock.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

std::vector<StorageWatchState> StorageWatcher::States() const {
  std::unique_lock lock(mutex_, std::defer_lock);
  std::lock_guard last(last_mutex_);
  if (!TryLockBriefly(lock)) return last_states_;
  last_states_.clear();
  for (const auto& [id, e] : entries_) last_states_.push_back(StorageWatchState{id, e->state});
  return last_states_;
}

WatchFigures StorageWatcher::Figures() const {
  std::unique_lock lock(mutex_, std::defer_lock);
  std::lock_guard last(last_mutex_);
  if (!TryLockBriefly(lock)) return last_figures_;
  WatchFigures f;
  f.overflows = overflows_;
  f.rescans = rescans_;
  f.syncs = syncs_;
  for (const auto& [id, e] : entries_) {
    if (e->watch) f.watches += e->watch->tree->Watches();
    if (e->holder) ++f.leases_held;
  }
  last_figures_ = f;
  return f;
}

void StorageWatcher::NoteChange(std::uint64_t storage, std::string_view subtree) {
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(storage);
    if (it == entries_.end() || it->second->state != WatchState::kWatching) return;
    const bool was_waiting = debouncer_.Waiting(storage);
    debouncer_.Add(storage, subtree, Clock::now());
    if (was_waiting) return;  // the worker's wake-up is set already
  }
  work_.notify_all();
}

void StorageWatcher::NoteRescan(std::uint64_t storage, std::string_view subtree, fs::RescanReason reason) {
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(storage);
    if (it == entries_.end()) return;
    if (reason == fs::RescanReason::kOverflow) {
      ++overflows_;
      // Events were lost: only a whole sync knows what changed.
      it->second->whole_due = true;
      if (!it->second->overflow_said) {
        it->second->overflow_said = true;
        log::Standard().Print("watch of storage " + std::to_string(storage) +
                              ": the event queue overflowed; the storage is rescanned whenever it does");
      }
    } else {
      it->second->no_watches = true;
      debouncer_.Add(storage, subtree, Clock::now());
    }
  }
  work_.notify_all();
}

void StorageWatcher::NoteRootGone(std::uint64_t storage) {
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(storage);
    if (it == entries_.end()) return;
    it->second->root_gone = true;
  }
  work_.notify_all();
}

void StorageWatcher::Reconcile(std::vector<Storage> live, std::vector<std::unique_ptr<Watch>>& retired,
                               std::vector<std::uint64_t>& released) {
  // A storage outside the storage roots is not the watcher's: the scan refuses it too.
  std::map<std::uint64_t, Storage> by_id;
  for (Storage& s : live)
    if (options_.roots.Check(s.AbsolutePath).status == 0) by_id.emplace(s.base.ID, std::move(s));
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto found = by_id.find(it->first);
    Entry& e = *it->second;
    if (found != by_id.end()) {
      if (found->second.AbsolutePath != e.storage.AbsolutePath) {
        // Moved to another directory: watched and synced afresh there, under the lease it holds.
        if (e.watch) retired.push_back(std::move(e.watch));
        debouncer_.Drop(it->first);
        e.storage = std::move(found->second);
        e.started = false;
        e.root_gone = false;
        e.whole_due = false;
        e.state = options_.enabled ? WatchState::kNotHolder : WatchState::kOff;
      }
      by_id.erase(found);
      ++it;
      continue;
    }
    // Deleted, or moved out of the roots: given up at once.
    if (e.watch) retired.push_back(std::move(e.watch));
    debouncer_.Drop(it->first);
    if (e.holder) released.push_back(it->first);
    it = entries_.erase(it);
  }
  for (auto& [id, storage] : by_id) {
    if (entries_.contains(id)) continue;
    auto e = std::make_unique<Entry>();
    e->storage = std::move(storage);
    e->state = options_.enabled ? WatchState::kNotHolder : WatchState::kOff;
    entries_.emplace(id, std::move(e));
    renew_now_ = true;
  }
}

void StorageWatcher::StartWatching(Entry& e, Clock::time_point now) {
  const std::string id = std::to_string(e.storage.base.ID);
  const std::string& root = e.storage.AbsolutePath;
  e.started = true;
  e.whole_due = true;  // the catalogue is brought up to date once, then follows the events
  e.next_rescan = now + options_.rescan_interval;
  e.mount_point = fs::StatDirectory(root).mount_point;
  e.no_watches = false;
  e.root_gone = false;
  const std::string every =
      options_.rescan_interval.count() > 0 ? "every " + Seconds(options_.rescan_interval) : "only when asked";
  const std::int64_t type = options_.file_system_type ? options_.file_system_type(root) : fs::FileSystemTypeOf(root);
  if (fs::EventsUnreliableOn(type)) {
    e.state = WatchState::kRescanning;
    log::Standard().Print("storage " + id + " is on a file system whose changes cannot be watched: rescanning it " +
                          every);
    return;
  }
  auto watch = std::make_unique<Watch>(*this, e.storage.base.ID);
  auto started = fs::TreeWatcher::Start(root, watch->observer, options_.tree);
  if (!started) {
    e.state = WatchState::kRescanning;
    log::Standard().Print("storage " + id + " cannot be watched (" + std::string(started.error().Message()) +
                          "): rescanning it " + every);
    return;
  }
  watch->tree = std::move(started.value());
  e.watch = std::move(watch);
  e.state = WatchState::kWatching;
}

void StorageWatcher::Step(Entry& e, Clock::time_point now, std::vector<std::unique_ptr<Watch>>& retired) {
  const std::string id = std::to_string(e.storage.base.ID);
  if (!options_.enabled || !e.holder) {
    if (e.watch) retired.push_back(std::move(e.watch));
    debouncer_.Drop(e.storage.base.ID);
    e.started = false;
    e.whole_due = false;
    e.state = options_.enabled ? WatchState::kNotHolder : WatchState::kOff;
    return;
  }
  if (e.root_gone && e.state != WatchState::kRootMissing) {
    if (e.watch) retired.push_back(std::move(e.watch));
    debouncer_.Drop(e.storage.base.ID);
    e.state = WatchState::kRootMissing;
    e.whole_due = false;
    e.next_root_check = now;
    // Once until a sync succeeds again: a root that looks back but cannot be synced is not news each time.
    if (!e.missing_said)
      log::Standard().Print("storage " + id + ": its root " + e.storage.AbsolutePath +
                            " is missing; its records are kept until it returns");
    e.missing_said = true;
  }
  if (e.state == WatchState::kRootMissing) {
    if (now < e.next_root_check) return;
    const fs::DirectoryStat root = fs::StatDirectory(e.storage.AbsolutePath);
    // An unmounted file system leaves its empty mount point behind: that is not the root coming back.
    if (!root.present || (e.mount_point && !root.mount_point)) {
      e.next_root_check = now + options_.root_check_every;
      return;
    }
    e.started = false;
  }
  if (!e.started) {
    if (!fs::StatDirectory(e.storage.AbsolutePath).present) {
      e.root_gone = true;
      e.state = WatchState::kRootMissing;
      e.next_root_check = now + options_.root_check_every;
      return;
    }
    StartWatching(e, now);
  }
  if (e.no_watches && e.state == WatchState::kWatching) {
    // What the watches cover would be followed, the rest not: the whole storage is rescanned instead.
    if (e.watch) retired.push_back(std::move(e.watch));
    e.state = WatchState::kRescanning;
    e.whole_due = true;
    e.next_rescan = now + options_.rescan_interval;
    e.watches_ran_out = true;
    if (!e.no_watches_said)
      log::Standard().Print(
          "storage " + id +
          " cannot be watched: no inotify watches left (fs.inotify.max_user_watches); rescanning it " +
          (options_.rescan_interval.count() > 0 ? "every " + Seconds(options_.rescan_interval)
                                                : std::string("only when asked")));
    e.no_watches_said = true;
  }
  if (e.state == WatchState::kRescanning && options_.rescan_interval.count() > 0 && now >= e.next_rescan) {
    e.next_rescan = now + options_.rescan_interval;
    if (e.watches_ran_out) {
      // Watches may have been freed since: watching is tried again, its first sync being this rescan.
      e.watches_ran_out = false;
      e.started = false;
    } else {
      e.whole_due = true;
    }
  }
}

void StorageWatcher::Apply(std::uint64_t storage, const std::vector<std::string>& subtrees, bool whole) {
  Storage target;
  bool mount_point = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(storage);
    if (it == entries_.end()) return;
    const Entry& e = *it->second;
    if (!e.holder || (e.state != WatchState::kWatching && e.state != WatchState::kRescanning)) return;
    // A lease not renewed for most of its term may be another instance's by now: wait for the renewal.
    if (Clock::now() - e.renewed > options_.lease_term - options_.lease_term / 4) {
      for (const std::string& subtree : subtrees) debouncer_.Add(storage, subtree, Clock::now());
      return;
    }
    target = e.storage;
    mount_point = e.mount_point;
  }
  const std::string id = std::to_string(storage);
  // A sync of a missing root would read every record as gone, and so would one of the empty directory an unmounted
  // file system leaves behind.
  const fs::DirectoryStat root = fs::StatDirectory(target.AbsolutePath);
  if (!root.present || (mount_point && !root.mount_point)) {
    NoteRootGone(storage);
    return;
  }
  for (std::size_t i = 0; i < subtrees.size(); ++i) {
    const ResyncOutcome outcome = resync_(target, subtrees[i], stop_syncs_);
    switch (outcome.status) {
      case ResyncStatus::kDone: {
        std::lock_guard lock(mutex_);
        ++(whole ? rescans_ : syncs_);
        const auto it = entries_.find(storage);
        if (it != entries_.end() && it->second->missing_said) {
          it->second->missing_said = false;
          log::Standard().Print("storage " + id + ": its root is back");
        }
        continue;
      }
      case ResyncStatus::kRootMissing:
        NoteRootGone(storage);
        return;
      case ResyncStatus::kStorageGone:
        Poke();
        return;
      case ResyncStatus::kFailed:
        log::Standard().Print("sync of storage " + id + (subtrees[i].empty() ? "" : " below " + subtrees[i]) +
                              " failed: " + outcome.problem);
        break;
      case ResyncStatus::kBusy:
        break;
    }
    // Tried again once the debouncer's quiet time has passed.
    std::lock_guard lock(mutex_);
    if (entries_.contains(storage))
      for (std::size_t j = i; j < subtrees.size(); ++j) debouncer_.Add(storage, subtrees[j], Clock::now());
    return;
  }
}

void StorageWatcher::Work() {
  io::NameThisThread("watcher");
  std::unique_lock lock(mutex_);
  Clock::time_point next_list = Clock::now();
  while (!stopping_) {
    std::vector<std::unique_ptr<Watch>> retired;
    std::vector<std::uint64_t> released;
    if (list_now_.exchange(false) || Clock::now() >= next_list) {
      lock.unlock();
      std::vector<Storage> live;
      const error::Error listed = db_.Find(live);
      lock.lock();
      if (stopping_) break;
      if (!listed) Reconcile(std::move(live), retired, released);
      next_list = Clock::now() + options_.list_every;
      if (renew_now_) lease_work_.notify_all();
    }
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> whole;
    for (auto& [id, e] : entries_) {
      Step(*e, now, retired);
      if (e->whole_due && (e->state == WatchState::kWatching || e->state == WatchState::kRescanning)) {
        e->whole_due = false;
        debouncer_.Drop(id);  // the whole sync covers it
        whole.push_back(id);
      }
    }
    std::vector<ChangeDebouncer::Batch> due = debouncer_.TakeDue(now);
    lock.unlock();
    // Watchers stop and leases go without the lock: a watcher's thread may be waiting for it.
    retired.clear();
    for (const std::uint64_t id : released) (void)leases_.Release(id);
    for (const std::uint64_t id : whole) Apply(id, {""}, true);
    for (const ChangeDebouncer::Batch& batch : due) Apply(batch.storage, batch.subtrees, false);
    lock.lock();
    if (stopping_) break;
    bool again = list_now_.load();
    Clock::time_point wake = next_list;
    if (const auto next = debouncer_.NextDue()) wake = std::min(wake, *next);
    for (const auto& [id, e] : entries_) {
      if (e->whole_due && (e->state == WatchState::kWatching || e->state == WatchState::kRescanning)) again = true;
      if (e->state == WatchState::kRootMissing) wake = std::min(wake, e->next_root_check);
      if ((e->state == WatchState::kRescanning) && options_.rescan_interval.count() > 0)
        wake = std::min(wake, e->next_rescan);
      // A watcher reported something the next step acts on.
      if ((e->root_gone && e->state != WatchState::kRootMissing) ||
          (e->no_watches && e->state == WatchState::kWatching))
        again = true;
      if (e->holder && !e->started && e->state != WatchState::kRootMissing) again = true;
    }
    if (!again) work_.wait_until(lock, wake);
  }
}

void StorageWatcher::KeepLeases() {
  io::NameThisThread("watch-leases");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    renew_now_ = false;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, e] : entries_) ids.push_back(id);
    lock.unlock();
    struct Outcome {
      std::uint64_t id;
      Clock::time_point asked;  // the lease runs from no earlier than this
      error::Result<bool> held;
    };
    std::vector<Outcome> outcomes;
    for (const std::uint64_t id : ids) {
      const Clock::time_point asked = Clock::now();
      outcomes.push_back(Outcome{id, asked, leases_.TakeOrRenew(id, options_.lease_term)});
    }
    std::vector<std::unique_ptr<Watch>> lost;
    lock.lock();
    const Clock::time_point now = Clock::now();
    bool changed = false;
    for (auto& [id, asked, outcome] : outcomes) {
      const auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      Entry& e = *it->second;
      if (outcome.ok() && outcome.value()) {
        if (!e.holder) changed = true;
        e.holder = true;
        e.renewed = asked;
        continue;
      }
      // A failed renewal keeps the lease only while it cannot have expired on the server yet.
      if (!outcome.ok() && e.holder && now - e.renewed < options_.lease_term - options_.lease_term / 4) continue;
      if (!outcome.ok() && e.holder)
        log::Standard().Print("lease of storage " + std::to_string(id) +
                              " could not be renewed: " + std::string(outcome.error().Message()));
      if (!e.holder) continue;
      // Lost: another instance may take it now, so this one stops following the storage at once.
      e.holder = false;
      changed = true;
      if (e.watch) lost.push_back(std::move(e.watch));
      e.state = WatchState::kNotHolder;
      e.started = false;
      debouncer_.Drop(id);
    }
    if (changed) work_.notify_all();
    if (!lost.empty()) {
      lock.unlock();
      lost.clear();
      lock.lock();
    }
    if (stopping_) break;
    if (!renew_now_) lease_work_.wait_for(lock, options_.renew_every, [this] { return stopping_ || renew_now_; });
  }
}

}  // namespace velk::files
