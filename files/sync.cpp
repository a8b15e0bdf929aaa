#include "files/sync.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/running_scans.hpp"
#include "files/shared_scan_lock.hpp"
#include "platform/io/blocking_pool.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"
#include "platform/time/time_text.hpp"

namespace velk::files {

namespace {

// Rows per INSERT transaction of a sync: large enough that commits do not dominate, small enough that one
// transaction holds its locks briefly.
constexpr std::size_t kSyncBatch = 1000;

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

}  // namespace

SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, const Storage& storage, std::string_view subtree) {
  const std::string id = std::to_string(storage.base.ID);
  if (!subtree.empty()) return Ended(SyncStatus::kRootUnavailable, "a sync below the top is not offered yet");
  // The tree is read now: the storage must still be inside a root, whatever it was when it was made.
  const StoragePathCheck check = options.roots.Check(storage.AbsolutePath);
  if (check.status != 0) {
    SyncOutcome refused = Ended(SyncStatus::kRootRefused, check.problem);
    refused.http_status = check.status;
    return refused;
  }
  const std::optional<std::string> root = ResolveDirectory(storage.AbsolutePath);
  if (!root) return Ended(SyncStatus::kRootUnavailable, "invalid AbsolutePath: must be an existing directory");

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

  std::vector<File> live;
  if (error::Error read = db.Find(live, orm::Condition{"storage_id = ?", {sql::Value(storage.base.ID)}}))
    return Failed(std::move(read));
  std::unordered_set<std::string> known;
  known.reserve(live.size());
  for (File& file : live) known.insert(std::move(file.RelativePath));
  live.clear();

  // The job owns what it reads: it runs to its end even when its caller is cut off meanwhile.
  auto walk_tree = [root = *root, known = std::move(known), max = options.scan_max, stop = claim.StopSignal()] {
    return WalkStorage(
        root, [&known](std::string_view path) { return known.contains(std::string(path)); }, max, stop.get());
  };
  TreeWalk walk = options.blocking != nullptr ? options.blocking->Run(std::move(walk_tree)) : walk_tree();

  const auto deleted = [&] {
    log::Standard().Print("scan of storage " + id + " stopped after adding " + std::to_string(walk.figures.added) +
                          " files: the storage was deleted");
    return Ended(SyncStatus::kStorageGone, "storage " + id + " not found", walk.figures);
  };
  if (claim.Stopped()) return deleted();
  std::vector<File> batch;
  batch.reserve(std::min(kSyncBatch, walk.found.size()));
  for (std::size_t start = 0; start < walk.found.size(); start += kSyncBatch) {
    batch.clear();
    const std::size_t end = std::min(walk.found.size(), start + kSyncBatch);
    for (std::size_t i = start; i < end; ++i) {
      File file;
      file.StorageID = storage.base.ID;
      file.RelativePath = std::move(walk.found[i].relative_path);
      file.FileType = walk.found[i].file_type;
      batch.push_back(std::move(file));
    }
    // Each batch checks, in its own transaction, that the storage is still live: a delete ends the sync.
    error::Error written = db.CreateAllForLive<File, Storage>(std::span<File>(batch), storage.base.ID);
    if (orm::IsRecordNotFound(written)) return deleted();
    if (written) {
      log::Standard().Print("scan of storage " + id + " stopped after adding " + std::to_string(walk.figures.added) +
                            " files");
      return Failed(std::move(written), walk.figures);
    }
    walk.figures.added += batch.size();
  }

  const ScanFigures& f = walk.figures;
  log::Standard().Print("scan of storage " + id + ": added " + std::to_string(f.added) + ", existing " +
                        std::to_string(f.existing) + ", skipped " + std::to_string(f.skipped) + ", truncated " +
                        (f.truncated ? "true" : "false"));
  SyncOutcome done;
  done.figures = f;
  return done;
}

SyncOutcome SyncStorage(orm::DB& db, const StorageOptions& options, std::uint64_t storage_id,
                        std::string_view subtree) {
  Storage storage;
  error::Error read = db.First(storage, orm::WhereID(storage_id));
  if (orm::IsRecordNotFound(read))
    return Ended(SyncStatus::kStorageGone, "storage " + std::to_string(storage_id) + " not found");
  if (read) return Failed(std::move(read));
  return SyncStorage(db, options, storage, subtree);
}

}  // namespace velk::files
