#include "files/sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "files/list_query.hpp"
#include "files/running_scans.hpp"
#include "files/shared_scan_lock.hpp"
#include "platform/io/blocking_pool.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"
#include "platform/time/time_text.hpp"

namespace velk::files {

namespace {

// Rows per write transaction of a sync: large enough that commits do not dominate, small enough that one
// transaction holds its locks briefly.
constexpr std::size_t kSyncRows = 1000;

bool IsBelow(std::string_view path, const std::vector<std::string>& directories) {
  return std::any_of(directories.begin(), directories.end(),
                     [path](const std::string& directory) { return path.starts_with(directory); });
}

// Which record a file under a new name takes when several had its state: a live one first, then one a sync
// removed, then one deleted through the API; the lowest ID among equals.
bool Before(const KnownRecord& a, const KnownRecord& b) {
  const auto rank = [](const KnownRecord& r) { return r.live ? 0 : (r.gone ? 1 : 2); };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return a.id < b.id;
}

// Where a file found under a new path goes when it takes `record`.
void Take(SyncPlan& plan, const KnownRecord& record, std::string path) {
  if (record.gone) {
    plan.revived.push_back({record.id, std::move(path), true});
    ++plan.figures.moved;
  } else {
    plan.moved.push_back({record.id, std::move(path), record.live});
    if (record.live) ++plan.figures.moved;
  }
}

}  // namespace

TreeMatch::TreeMatch(std::vector<KnownRecord> records) {
  entries_.reserve(records.size());
  for (KnownRecord& record : records) {
    // A deleted record without a state has nothing left to keep out.
    if (!record.live && !record.state) continue;
    entries_.push_back(Entry{std::move(record)});
  }
  live_by_path_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const KnownRecord& record = entries_[i].record;
    if (record.state) by_inode_.emplace(record.state->inode, i);
    if (record.gone) continue;  // its path is no longer its own
    auto& by_path = record.live ? live_by_path_ : deleted_by_path_;
    // Two records under one path: the newest one speaks for it.
    auto [it, inserted] = by_path.try_emplace(record.path, i);
    if (!inserted && entries_[it->second].record.id < record.id) it->second = i;
  }
}

FileLook TreeMatch::Look(std::string_view path, const FileState& state) {
  if (const auto live = live_by_path_.find(path); live != live_by_path_.end()) {
    Entry& entry = entries_[live->second];
    entry.seen = true;
    const std::optional<FileState>& known = entry.record.state;
    if (!known) return FileLook::kRecheck;
    if (known->size != state.size || known->mtime_ns != state.mtime_ns) return FileLook::kRecheck;
    if (*known != state) return FileLook::kRestate;
    ++existing_;
    return FileLook::kKnown;
  }
  if (const auto deleted = deleted_by_path_.find(path); deleted != deleted_by_path_.end()) {
    Entry& entry = entries_[deleted->second];
    if (*entry.record.state == state) {
      // Deleted on purpose and not touched since: it stays out.
      entry.seen = true;
      ++skipped_;
      return FileLook::kKnown;
    }
  }
  // A file under a new name may be one whose record lost its path: no new record for it, so no limit.
  const auto [first, last] = by_inode_.equal_range(state.inode);
  for (auto it = first; it != last; ++it)
    if (*entries_[it->second].record.state == state) return FileLook::kRecheck;
  return FileLook::kNew;
}

SyncPlan TreeMatch::Finish(TreeWalk walk, std::size_t max_new, const std::function<bool(std::string_view)>& still_there,
                           bool whole_storage) {
  SyncPlan plan;
  plan.figures = walk.figures;
  plan.figures.existing += existing_;
  plan.figures.skipped += skipped_;
  for (const Entry& entry : entries_)
    if (entry.record.live && entry.seen) ++plan.matched_by_path;

  // A vanished record may give its ID to a file found under a new path only when nothing is left at its own path.
  std::vector<char> vanished(entries_.size(), 0);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    vanished[i] = entries_[i].record.gone || (!entries_[i].seen && !still_there(entries_[i].record.path));

  for (FoundFile& file : walk.found) {
    if (const auto live = live_by_path_.find(file.relative_path); live != live_by_path_.end()) {
      const KnownRecord& record = entries_[live->second].record;
      plan.restated.push_back({record.id, file.state});
      if (file.file_type < 0) {
        ++plan.figures.existing;
      } else if (record.state || file.file_type != record.file_type) {
        plan.changed.push_back({record.id, file.file_type});
        ++plan.figures.changed;
      } else {
        ++plan.figures.existing;
      }
      continue;
    }
    std::optional<std::size_t> taken;
    const auto [first, last] = by_inode_.equal_range(file.state.inode);
    for (auto it = first; it != last; ++it) {
      const std::size_t i = it->second;
      const Entry& entry = entries_[i];
      if (!vanished[i] || entry.consumed || *entry.record.state != file.state) continue;
      if (!taken || Before(entry.record, entries_[*taken].record)) taken = i;
    }
    // A deleted record under this path whose file was replaced: the new file is a record of its own.
    if (const auto deleted = deleted_by_path_.find(file.relative_path); deleted != deleted_by_path_.end()) {
      Entry& entry = entries_[deleted->second];
      if (!entry.consumed && (!taken || *taken != deleted->second)) {
        entry.consumed = true;
        plan.forgotten.push_back(entry.record.id);
      }
    }
    if (taken) {
      Entry& entry = entries_[*taken];
      entry.consumed = true;
      Take(plan, entry.record, std::move(file.relative_path));
      continue;
    }
    if (file.file_type < 0) continue;  // not reached: a new path is always read
    if (plan.added.size() >= max_new) {
      plan.figures.truncated = true;
      continue;
    }
    plan.added.push_back({std::move(file.relative_path), file.file_type, file.state});
  }
  plan.figures.added = plan.added.size();

  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.record.gone) {
      // Kept while a sync of another folder may still find its file; one of the whole storage would have.
      if (whole_storage && !entry.consumed) plan.forgotten.push_back(entry.record.id);
      continue;
    }
    if (!vanished[i] || entry.consumed || IsBelow(entry.record.path, walk.unlisted)) continue;
    entry.consumed = true;
    if (entry.record.live) {
      plan.removed.push_back(entry.record.id);
      ++plan.figures.removed;
    } else {
      plan.forgotten.push_back(entry.record.id);
    }
  }
  return plan;
}

void TreeMatch::Adopt(SyncPlan& plan, const std::vector<KnownRecord>& outside,
                      const std::function<bool(std::string_view)>& still_there) {
  std::unordered_multimap<std::uint64_t, std::size_t> by_inode;
  for (std::size_t i = 0; i < outside.size(); ++i)
    if (outside[i].state) by_inode.emplace(outside[i].state->inode, i);
  std::vector<char> used(outside.size(), 0);
  std::vector<std::optional<bool>> there(outside.size());
  std::vector<SyncPlan::Added> kept;
  for (SyncPlan::Added& add : plan.added) {
    std::optional<std::size_t> taken;
    const auto [first, last] = by_inode.equal_range(add.state.inode);
    for (auto it = first; it != last; ++it) {
      const std::size_t i = it->second;
      const KnownRecord& record = outside[i];
      if (used[i] || *record.state != add.state) continue;
      if (!record.gone) {
        if (!there[i]) there[i] = still_there(record.path);
        if (*there[i]) continue;
      }
      if (!taken || Before(record, outside[*taken])) taken = i;
    }
    if (!taken) {
      kept.push_back(std::move(add));
      continue;
    }
    used[*taken] = 1;
    Take(plan, outside[*taken], std::move(add.path));
  }
  plan.added = std::move(kept);
  plan.figures.added = plan.added.size();
}

namespace {

constexpr std::string_view kCreateFileStates =
    "CREATE TABLE IF NOT EXISTS `file_states` (`file_id` int unsigned NOT NULL, `device` bigint unsigned NOT NULL, "
    "`inode` bigint unsigned NOT NULL, `size` bigint unsigned NOT NULL, `mtime_ns` bigint NOT NULL, `gone` tinyint "
    "NOT NULL DEFAULT 0, PRIMARY KEY (`file_id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
// A table made before records kept their state once their files were gone.
constexpr std::string_view kAddGone =
    "ALTER TABLE `file_states` ADD COLUMN IF NOT EXISTS `gone` tinyint NOT NULL DEFAULT 0";
// A file under a new name is looked up by its inode among the records outside the synced folder.
constexpr std::string_view kIndexStatesByInode =
    "CREATE INDEX IF NOT EXISTS `idx_file_states_inode` ON `file_states` (`inode`)";
constexpr std::string_view kCreateStorageStates =
    "CREATE TABLE IF NOT EXISTS `storage_states` (`storage_id` int unsigned NOT NULL, `device` bigint unsigned NOT "
    "NULL, PRIMARY KEY (`storage_id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

// A sync reads one storage's records; the other storages' are not read on the way.
constexpr std::string_view kIndexFilesByStorage =
    "CREATE INDEX IF NOT EXISTS `idx_files_storage_id` ON `files` (`storage_id`)";

// The records a sync matches: the live ones and those deleted with a state kept, with their states, in one pass.
constexpr std::string_view kReadKnown =
    "SELECT f.`id`, f.`relative_path`, f.`file_type`, f.`deleted_at` IS NULL, s.`device`, s.`inode`, s.`size`, "
    "s.`mtime_ns`, s.`gone` FROM `files` f LEFT JOIN `file_states` s ON s.`file_id` = f.`id` WHERE f.`storage_id` = ? "
    "AND (f.`deleted_at` IS NULL OR s.`file_id` IS NOT NULL)";
// The records with a state outside a synced folder whose files have one of the given inodes, as kReadKnown reads.
constexpr std::string_view kReadByInodes =
    "SELECT f.`id`, f.`relative_path`, f.`file_type`, f.`deleted_at` IS NULL, s.`device`, s.`inode`, s.`size`, "
    "s.`mtime_ns`, s.`gone` FROM `file_states` s JOIN `files` f ON f.`id` = s.`file_id` WHERE f.`storage_id` = ? "
    "AND NOT (";

// The most inodes one look-up by inode binds.
constexpr std::size_t kInodesPerRead = 1000;

std::uint64_t Unsigned(const sql::Value& v) {
  if (const auto* u = v.If<std::uint64_t>()) return *u;
  if (const auto* i = v.If<std::int64_t>()) return static_cast<std::uint64_t>(*i);
  if (const auto* s = v.If<std::string>()) return std::strtoull(s->c_str(), nullptr, 10);
  return 0;
}

std::int64_t Signed(const sql::Value& v) {
  if (const auto* i = v.If<std::int64_t>()) return *i;
  if (const auto* u = v.If<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  if (const auto* s = v.If<std::string>()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

KnownRecord ReadKnown(const std::vector<sql::Value>& row) {
  KnownRecord record;
  record.id = Unsigned(row[0]);
  if (const auto* path = row[1].If<std::string>()) record.path = *path;
  record.file_type = Signed(row[2]);
  record.live = Signed(row[3]) != 0;
  if (!row[4].IsNull()) {
    record.state = FileState{Unsigned(row[4]), Unsigned(row[5]), Unsigned(row[6]), Signed(row[7])};
    record.gone = !record.live && Signed(row[8]) != 0;
  }
  return record;
}

// The records outside `subtree` of the storage that may be the files of the plan's additions.
error::Error ReadOutside(orm::DB& db, std::uint64_t storage, const std::string& subtree, const SyncPlan& plan,
                         std::vector<KnownRecord>& out) {
  std::vector<std::uint64_t> inodes;
  inodes.reserve(plan.added.size());
  for (const SyncPlan::Added& add : plan.added) inodes.push_back(add.state.inode);
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  for (std::size_t start = 0; start < inodes.size(); start += kInodesPerRead) {
    const std::size_t count = std::min(kInodesPerRead, inodes.size() - start);
    std::vector<sql::Value> params = {sql::Value(storage)};
    for (int i = 0; i < kPathPrefixParams; ++i) params.emplace_back(subtree);
    std::string text = std::string(kReadByInodes) + std::string(kPathPrefixTest) + ") AND s.`inode` IN (";
    for (std::size_t i = 0; i < count; ++i) {
      text += i > 0 ? ",?" : "?";
      params.emplace_back(inodes[start + i]);
    }
    text += ")";
    if (error::Error read =
            db.Run(text, params, [&](const std::vector<std::string>&, const std::vector<sql::Value>& row) {
              out.push_back(ReadKnown(row));
            }))
      return read;
  }
  return {};
}

SyncOutcome Ended(SyncStatus status, std::string problem, const ScanFigures& figures = {}) {
  SyncOutcome outcome;
  outcome.status = status;
  outcome.problem = std::move(problem);
  outcome.figures = figures;
  return outcome;
}

SyncOutcome Failed(error::Error error, const ScanFigures& figures = {}) {
  SyncOutcome outcome = Ended(SyncStatus::kFailed, std::string(error.Message()), figures);
  outcome.error = std::move(error);
  return outcome;
}

// Something is at `path` that a walk could take for a regular file.
bool StillThere(const std::string& root, std::string_view path) {
  struct stat st {};
  const std::string full = root + std::string(path);
  if (::stat(full.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // Only a path that is certainly not there is gone; a failure to look is not.
  return errno != ENOENT && errno != ENOTDIR;
}

// The batches of one sync's writes, each in a transaction that checks the storage is live.
class PlanWriter {
 public:
  PlanWriter(orm::DB& db, const StorageOptions& options, std::uint64_t storage, const std::atomic<bool>* stop)
      : db_(db), options_(options), storage_(storage), stop_(stop), now_(db.Now()) {}

  // The first error met (not-found: the storage was deleted); Added() counts what was written before it.
  error::Error Write(const SyncPlan& plan) {
    error::Error failed = Each(plan.removed, 2, &PlanWriter::Remove);
    if (!failed) failed = Each(plan.moved, 1, &PlanWriter::Move);
    if (!failed) failed = Each(plan.revived, 2, &PlanWriter::Revive);
    if (!failed) failed = Each(plan.changed, 1, &PlanWriter::Change);
    if (!failed) failed = Each(plan.restated, 1, &PlanWriter::Restate);
    if (!failed) failed = Each(plan.forgotten, 1, &PlanWriter::Forget);
    if (!failed) failed = Each(plan.added, 2, &PlanWriter::Insert);
    return failed;
  }

  std::uint64_t Added() const { return added_; }
  // True when the writes ended early because the stop flag was set.
  bool Stopped() const { return stopped_; }

 private:
  using Session = orm::detail::Session;
  using Touched = std::vector<std::uint64_t>;

  static std::string Repeat(std::size_t times, std::string_view what, std::string_view between = "") {
    std::string out;
    out.reserve(times * (what.size() + between.size()));
    for (std::size_t i = 0; i < times; ++i) {
      if (i > 0) out += between;
      out += what;
    }
    return out;
  }

  static std::string InIds(std::size_t count) { return " `id` IN (" + Repeat(count, "?", ",") + ")"; }

  static void AppendState(std::vector<sql::Value>& params, std::uint64_t id, const FileState& state) {
    params.emplace_back(id);
    params.emplace_back(state.device);
    params.emplace_back(state.inode);
    params.emplace_back(state.size);
    params.emplace_back(state.mtime_ns);
  }

  static bool PutStates(Session& s, std::size_t rows, const std::vector<sql::Value>& params) {
    sql::ResultSet out;
    return s.Run("INSERT INTO `file_states` (`file_id`, `device`, `inode`, `size`, `mtime_ns`) VALUES " +
                     Repeat(rows, "(?,?,?,?,?)", ",") +
                     " ON DUPLICATE KEY UPDATE `device` = VALUES(`device`), `inode` = VALUES(`inode`), `size` = "
                     "VALUES(`size`), `mtime_ns` = VALUES(`mtime_ns`)",
                 params, out);
  }

  static bool DropStates(Session& s, std::span<const std::uint64_t> ids) {
    const std::vector<sql::Value> params(ids.begin(), ids.end());
    sql::ResultSet out;
    return s.Run("DELETE FROM `file_states` WHERE `file_id` IN (" + Repeat(ids.size(), "?", ",") + ")", params, out);
  }

  void Remove(Session& s, std::span<const std::uint64_t> ids, Touched&) {
    std::vector<sql::Value> params = {sql::Value(now_)};
    params.insert(params.end(), ids.begin(), ids.end());
    sql::ResultSet out;
    if (!s.Run("UPDATE `files` SET `deleted_at` = ? WHERE `deleted_at` IS NULL AND" + InIds(ids.size()), params, out))
      return;
    params.erase(params.begin());
    s.Run("UPDATE `file_states` SET `gone` = 1 WHERE `file_id` IN (" + Repeat(ids.size(), "?", ",") + ")", params, out);
  }

  void Revive(Session& s, std::span<const SyncPlan::Moved> revivals, Touched& touched) {
    std::vector<sql::Value> params;
    std::vector<sql::Value> ids;
    for (const SyncPlan::Moved& revival : revivals) {
      params.emplace_back(revival.id);
      params.emplace_back(revival.path);
      ids.emplace_back(revival.id);
      touched.push_back(revival.id);
    }
    params.emplace_back(now_);
    params.insert(params.end(), ids.begin(), ids.end());
    sql::ResultSet out;
    if (!s.Run("UPDATE `files` SET `relative_path` = CASE `id`" + Repeat(ids.size(), " WHEN ? THEN ?") +
                   " END, `deleted_at` = NULL, `updated_at` = ? WHERE" + InIds(ids.size()),
               params, out))
      return;
    s.Run("UPDATE `file_states` SET `gone` = 0 WHERE `file_id` IN (" + Repeat(ids.size(), "?", ",") + ")", ids, out);
  }

  // A live record's move shows in its UpdatedAt; a deleted one's does not.
  void Move(Session& s, std::span<const SyncPlan::Moved> moves, Touched& touched) {
    for (const bool live : {true, false}) {
      std::vector<sql::Value> params;
      std::vector<sql::Value> ids;
      for (const SyncPlan::Moved& move : moves) {
        if (move.live != live) continue;
        params.emplace_back(move.id);
        params.emplace_back(move.path);
        ids.emplace_back(move.id);
        if (live) touched.push_back(move.id);
      }
      if (ids.empty()) continue;
      std::string text =
          "UPDATE `files` SET `relative_path` = CASE `id`" + Repeat(ids.size(), " WHEN ? THEN ?") + " END";
      if (live) {
        text += ", `updated_at` = ?";
        params.emplace_back(now_);
      }
      text += " WHERE" + InIds(ids.size());
      params.insert(params.end(), ids.begin(), ids.end());
      sql::ResultSet out;
      if (!s.Run(text, params, out)) return;
    }
  }

  void Change(Session& s, std::span<const SyncPlan::Changed> changes, Touched& touched) {
    std::vector<sql::Value> params;
    for (const SyncPlan::Changed& change : changes) {
      params.emplace_back(change.id);
      params.emplace_back(change.file_type);
    }
    params.emplace_back(now_);
    for (const SyncPlan::Changed& change : changes) {
      params.emplace_back(change.id);
      touched.push_back(change.id);
    }
    sql::ResultSet out;
    s.Run("UPDATE `files` SET `file_type` = CASE `id`" + Repeat(changes.size(), " WHEN ? THEN ?") +
              " END, `updated_at` = ? WHERE `deleted_at` IS NULL AND" + InIds(changes.size()),
          params, out);
  }

  void Restate(Session& s, std::span<const SyncPlan::Restated> rows, Touched&) {
    std::vector<sql::Value> params;
    for (const SyncPlan::Restated& row : rows) AppendState(params, row.id, row.state);
    PutStates(s, rows.size(), params);
  }

  void Forget(Session& s, std::span<const std::uint64_t> ids, Touched&) { DropStates(s, ids); }

  // One multi-row INSERT, then the new keys read back by path: the server need not hand out consecutive keys (with
  // interleaved auto-increment locking, or on a cluster, it does not).
  void Insert(Session& s, std::span<const SyncPlan::Added> adds, Touched& touched) {
    std::vector<sql::Value> params;
    params.reserve(adds.size() * 5);
    for (const SyncPlan::Added& add : adds) {
      params.emplace_back(now_);
      params.emplace_back(now_);
      params.emplace_back(storage_);
      params.emplace_back(add.path);
      params.emplace_back(add.file_type);
    }
    sql::ResultSet inserted;
    if (!s.Run("INSERT INTO `files` (`created_at`, `updated_at`, `storage_id`, `relative_path`, `file_type`) VALUES " +
                   Repeat(adds.size(), "(?,?,?,?,?)", ","),
               params, inserted))
      return;
    std::unordered_map<std::string_view, std::size_t> waiting;
    waiting.reserve(adds.size());
    for (std::size_t i = 0; i < adds.size(); ++i) waiting.emplace(adds[i].path, i);
    std::vector<std::uint64_t> ids(adds.size(), 0);
    sql::ResultSet counters;
    const bool read = s.RunEach(
        "SELECT `id`, `relative_path` FROM `files` WHERE `id` >= ? AND `storage_id` = ? AND `deleted_at` IS NULL "
        "ORDER BY `id`",
        {sql::Value(inserted.last_insert_id), sql::Value(storage_)},
        [&](const std::vector<std::string>&, const std::vector<sql::Value>& row) {
          const auto* path = row[1].If<std::string>();
          if (path == nullptr) return;
          const auto it = waiting.find(*path);
          if (it == waiting.end()) return;
          ids[it->second] = Unsigned(row[0]);
          waiting.erase(it);
        },
        counters);
    if (!read) return;
    if (!waiting.empty()) {
      s.Errors().Add(error::Error("the keys of new records could not be read back"));
      return;
    }
    params.clear();
    for (std::size_t i = 0; i < adds.size(); ++i) AppendState(params, ids[i], adds[i].state);
    if (!PutStates(s, adds.size(), params)) return;
    touched.insert(touched.end(), ids.begin(), ids.end());
    pending_added_ = adds.size();
  }

  // Writes `items` in transactions of at most kSyncRows rows (`rows_each` rows an item), each through `write`;
  // after each commit, tells the hook what it touched.
  template <typename T>
  error::Error Each(const std::vector<T>& items, std::size_t rows_each,
                    void (PlanWriter::*write)(Session&, std::span<const T>, Touched&)) {
    const std::size_t batch = kSyncRows / rows_each;
    for (std::size_t start = 0; start < items.size() && !stopped_; start += batch) {
      if (stop_ != nullptr && stop_->load()) {
        stopped_ = true;
        break;
      }
      const std::span<const T> part(items.data() + start, std::min(batch, items.size() - start));
      Touched touched;
      pending_added_ = 0;
      error::Error written =
          db_.TransactForLive<Storage>(storage_, [&](Session& s) { (this->*write)(s, part, touched); });
      if (written) return written;
      added_ += pending_added_;
      if (options_.records_changed && !touched.empty()) options_.records_changed(std::move(touched));
    }
    return {};
  }

  orm::DB& db_;
  const StorageOptions& options_;
  std::uint64_t storage_;
  const std::atomic<bool>* stop_;
  time::Time now_;
  bool stopped_ = false;
  std::uint64_t added_ = 0;
  std::uint64_t pending_added_ = 0;
};

// What the blocking job hands back: the plan, and the walk's verdict on the directory.
struct Walked {
  SyncPlan plan;
  bool unreadable = false;
};

}  // namespace

error::Error MigrateSyncTables(orm::DB& db) {
  if (error::Error failed = db.Run(kCreateFileStates, {})) return failed;
  if (error::Error failed = db.Run(kAddGone, {})) return failed;
  if (error::Error failed = db.Run(kIndexStatesByInode, {})) return failed;
  if (error::Error failed = db.Run(kCreateStorageStates, {})) return failed;
  return db.Run(kIndexFilesByStorage, {});
}

error::Error ForgetStorageDevice(orm::DB& db, std::uint64_t storage_id) {
  return db.Run("DELETE FROM `storage_states` WHERE `storage_id` = ?", {sql::Value(storage_id)});
}

SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, const Storage& storage, std::string_view subtree,
                        std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string id = std::to_string(storage.base.ID);
  // The tree is read now: the storage must still be inside a root, whatever it was when it was made.
  const StoragePathCheck check = options.roots.Check(storage.AbsolutePath);
  if (check.status != 0) {
    SyncOutcome refused = Ended(SyncStatus::kRootRefused, check.problem);
    refused.http_status = check.status;
    return refused;
  }
  const std::optional<std::string> root = ResolveDirectory(storage.AbsolutePath);
  if (!root) return Ended(SyncStatus::kRootUnavailable, "invalid AbsolutePath: must be an existing directory");
  if (!subtree.empty()) {
    // Records are named by the paths the walk takes: a subtree reached through a link would name them otherwise.
    const std::string wanted = *root + std::string(subtree);
    char real[PATH_MAX];
    if (::realpath(wanted.c_str(), real) != nullptr && std::string(real) + "/" != wanted)
      return Ended(SyncStatus::kBadSubtree, "invalid path: must name a directory of the storage, not a link");
  }
  struct stat root_stat {};
  if (::stat(root->c_str(), &root_stat) != 0)
    return Ended(SyncStatus::kRootUnavailable, "invalid AbsolutePath: must be an existing directory");

  // Two syncs of one storage would both find the same new files and both add them.
  RunningScans::Attempt attempt = options.running->TryClaim(storage.base.ID, time::Time::Now());
  if (!attempt.claim) {
    SyncOutcome busy = Ended(SyncStatus::kBusy, "a scan of storage " + id + " is running since ");
    time::AppendRfc3339(busy.problem, attempt.running_since, time::Rfc3339Fraction::kNone);
    busy.running_since = attempt.running_since;
    return busy;
  }
  const RunningScans::Claim& claim = *attempt.claim;
  std::optional<SharedScanLock> shared_lock;
  if (options.lock_pool != nullptr) {
    auto taken = SharedScanLock::TryTake(*options.lock_pool, storage.base.ID);
    if (!taken) return Failed(taken.error());
    if (!taken.value())
      return Ended(SyncStatus::kBusyElsewhere, "a scan of storage " + id + " is running in another velk process");
    shared_lock.emplace(std::move(*taken.value()));
  }

  std::optional<std::uint64_t> recorded_device;
  if (error::Error read =
          db.Run("SELECT `device` FROM `storage_states` WHERE `storage_id` = ?", {sql::Value(storage.base.ID)},
                 [&](const std::vector<std::string>&, const std::vector<sql::Value>& row) {
                   recorded_device = Unsigned(row[0]);
                 }))
    return Failed(std::move(read));
  const auto device = static_cast<std::uint64_t>(root_stat.st_dev);

  std::vector<KnownRecord> known;
  std::string text(kReadKnown);
  std::vector<sql::Value> params = {sql::Value(storage.base.ID)};
  if (!subtree.empty()) {
    text += " AND ";
    text += kPathPrefixTest;
    for (int i = 0; i < kPathPrefixParams; ++i) params.emplace_back(subtree);
  }
  if (error::Error read =
          db.Run(text, params, [&](const std::vector<std::string>&, const std::vector<sql::Value>& row) {
            known.push_back(ReadKnown(row));
          }))
    return Failed(std::move(read));
  const bool had_live = std::any_of(known.begin(), known.end(), [](const KnownRecord& r) { return r.live; });

  // The job owns what it reads: it runs to its end even when its caller is cut off meanwhile.
  auto walk_tree = [root = *root, subtree = std::string(subtree), match = std::make_shared<TreeMatch>(std::move(known)),
                    max = options.scan_max, deleted = claim.StopSignal(), stop] {
    TreeWalk walk = WalkTree(
        root, subtree, [&match](std::string_view path, const FileState& state) { return match->Look(path, state); },
        max, deleted.get(), stop.get());
    Walked walked;
    walked.unreadable = walk.unreadable_start;
    if (walked.unreadable || deleted->load() || (stop && stop->load())) return walked;
    walked.plan = match->Finish(
        std::move(walk), max, [&root](std::string_view path) { return StillThere(root, path); }, subtree.empty());
    return walked;
  };
  Walked walked = options.blocking != nullptr ? options.blocking->Run(std::move(walk_tree)) : walk_tree();
  SyncPlan& plan = walked.plan;

  const auto deleted = [&](std::uint64_t added) {
    log::Standard().Print("scan of storage " + id + " stopped after adding " + std::to_string(added) +
                          " files: the storage was deleted");
    ScanFigures figures = plan.figures;
    figures.added = added;
    return Ended(SyncStatus::kStorageGone, "storage " + id + " not found", figures);
  };
  if (claim.Stopped()) return deleted(0);
  if (stop && stop->load()) return Ended(SyncStatus::kStopped, "scan of storage " + id + " stopped", plan.figures);
  // An unmounted disk leaves an empty directory (or none) behind: its records must not all go.
  if (walked.unreadable)
    return Ended(SyncStatus::kUnreadable, "the directory of storage " + id + " cannot be read: nothing was changed");
  if (recorded_device && *recorded_device != device && had_live && plan.matched_by_path == 0)
    return Ended(SyncStatus::kUnreadable, "the directory of storage " + id +
                                              " is on another file system than at its last scan and none of its "
                                              "files is there (unmounted?): nothing was changed");

  if (!subtree.empty() && !plan.added.empty()) {
    // A file that came into the folder from elsewhere in the storage is the record it had there.
    std::vector<KnownRecord> outside;
    if (error::Error read = ReadOutside(db, storage.base.ID, std::string(subtree), plan, outside))
      return Failed(std::move(read));
    if (!outside.empty()) {
      auto adopt = [root = *root, plan = std::move(plan), outside = std::move(outside)]() mutable {
        TreeMatch::Adopt(plan, outside, [&root](std::string_view path) { return StillThere(root, path); });
        return std::move(plan);
      };
      plan = options.blocking != nullptr ? options.blocking->Run(std::move(adopt)) : adopt();
    }
  }

  PlanWriter writer(db, options, storage.base.ID, stop.get());
  error::Error written = writer.Write(plan);
  plan.figures.added = writer.Added();
  if (orm::IsRecordNotFound(written)) return deleted(writer.Added());
  if (writer.Stopped()) {
    log::Standard().Print("scan of storage " + id + " stopped after adding " + std::to_string(writer.Added()) +
                          " files: asked to stop");
    return Ended(SyncStatus::kStopped, "scan of storage " + id + " stopped", plan.figures);
  }
  if (written) {
    log::Standard().Print("scan of storage " + id + " stopped after adding " + std::to_string(writer.Added()) +
                          " files");
    return Failed(std::move(written), plan.figures);
  }
  if (!recorded_device || *recorded_device != device) {
    if (error::Error kept = db.Run("REPLACE INTO `storage_states` (`storage_id`, `device`) VALUES (?, ?)",
                                   {sql::Value(storage.base.ID), sql::Value(device)}))
      return Failed(std::move(kept), plan.figures);
  }

  const ScanFigures& f = plan.figures;
  log::Standard().Print("scan of storage " + id + (subtree.empty() ? "" : " below " + std::string(subtree)) +
                        ": added " + std::to_string(f.added) + ", existing " + std::to_string(f.existing) +
                        ", skipped " + std::to_string(f.skipped) + ", truncated " + (f.truncated ? "true" : "false") +
                        ", removed " + std::to_string(f.removed) + ", moved " + std::to_string(f.moved) + ", changed " +
                        std::to_string(f.changed));
  SyncOutcome done;
  done.figures = f;
  return done;
}

SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, std::uint64_t storage_id, std::string_view subtree,
                        std::shared_ptr<const std::atomic<bool>> stop) {
  Storage storage;
  error::Error read = db.First(storage, orm::WhereID(storage_id));
  if (orm::IsRecordNotFound(read))
    return Ended(SyncStatus::kStorageGone, "storage " + std::to_string(storage_id) + " not found");
  if (read) return Failed(std::move(read));
  return SyncStorage(db, options, storage, subtree, std::move(stop));
}

}  // namespace velk::files
