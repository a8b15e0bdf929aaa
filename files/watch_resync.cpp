#include "files/watch_resync.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/scan.hpp"
#include "files/storage_roots.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

namespace {

constexpr std::size_t kBatch = 1000;

}  // namespace

Resync CatalogueResync(orm::DB& db, std::size_t scan_max) {
  return [&db, scan_max](const Storage& storage, const std::string& subtree) -> error::Result<void> {
    const std::optional<std::string> root = ResolveDirectory(storage.AbsolutePath);
    if (!root) return error::Error("the root " + storage.AbsolutePath + " is not a directory");
    const std::optional<std::string> below = subtree.empty() ? root : ResolveDirectory(*root + subtree);
    // Gone again since it changed: what it held is for a sync of its parent to settle.
    if (!below || !below->starts_with(*root)) return {};
    const std::string prefix = below->substr(root->size());
    std::vector<File> live;
    if (const error::Error failed = db.Find(live, orm::Condition{"storage_id = ?", {sql::Value(storage.base.ID)}}))
      return failed;
    std::unordered_set<std::string> known;
    known.reserve(live.size());
    for (File& file : live) known.insert(std::move(file.RelativePath));
    live.clear();
    TreeWalk walk = WalkStorage(
        *below, [&](std::string_view path) { return known.contains(prefix + std::string(path)); }, scan_max);
    std::vector<File> batch;
    for (std::size_t start = 0; start < walk.found.size(); start += kBatch) {
      batch.clear();
      const std::size_t end = std::min(walk.found.size(), start + kBatch);
      for (std::size_t i = start; i < end; ++i) {
        File file;
        file.StorageID = storage.base.ID;
        file.RelativePath = prefix + walk.found[i].relative_path;
        file.FileType = walk.found[i].file_type;
        batch.push_back(std::move(file));
      }
      if (const error::Error written = db.CreateAllForLive<File, Storage>(std::span<File>(batch), storage.base.ID))
        return written;
    }
    return {};
  };
}

}  // namespace velk::files
