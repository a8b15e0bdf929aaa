#include "files/running_scans.hpp"

namespace velk::files {

RunningScans::Claim::~Claim() {
  if (owner_ == nullptr) return;
  // A request cut off while its walk runs (a shutdown) leaves the walk nothing to do.
  stop_->store(true);
  owner_->Release(storage_);
}

RunningScans::Attempt RunningScans::TryClaim(std::uint64_t storage, time::Time now) {
  std::lock_guard lock(mutex_);
  const auto [it, claimed] = running_.try_emplace(storage, Running{now, std::make_shared<std::atomic<bool>>(false)});
  if (!claimed) return Attempt{std::nullopt, it->second.since};
  return Attempt{Claim(this, storage, it->second.stop), now};
}

void RunningScans::Stop(std::uint64_t storage) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(storage); it != running_.end()) it->second.stop->store(true);
}

void RunningScans::Release(std::uint64_t storage) {
  std::lock_guard lock(mutex_);
  running_.erase(storage);
}

}  // namespace velk::files
