#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/time/time.hpp"

namespace velk::files {

/// The directory scans running in this process: at most one per storage.
class RunningScans {
 public:
  /// One storage's running scan; the storage is free for the next scan when it leaves scope, and a walk still
  /// running for it is told to stop. Move-only.
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), storage_(other.storage_), stop_(std::move(other.stop_)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    /// Set once the scan should end early (its storage was deleted); shared, so a job may hold it beyond the claim.
    std::shared_ptr<const std::atomic<bool>> StopSignal() const { return stop_; }
    /// True once the scan should end early.
    bool Stopped() const { return stop_->load(); }

   private:
    friend class RunningScans;
    Claim(RunningScans* owner, std::uint64_t storage, std::shared_ptr<std::atomic<bool>> stop)
        : owner_(owner), storage_(storage), stop_(std::move(stop)) {}

    RunningScans* owner_;
    std::uint64_t storage_;
    std::shared_ptr<std::atomic<bool>> stop_;
  };

  /// What TryClaim gives: the claim, or the start of the scan that holds the storage already.
  struct Attempt {
    std::optional<Claim> claim;
    time::Time running_since;
  };

  /// Claims `storage` for a scan that starts at `now`, unless a scan of it runs already.
  Attempt TryClaim(std::uint64_t storage, time::Time now);
  /// Asks the running scan of `storage`, if any, to end early.
  void Stop(std::uint64_t storage);

 private:
  struct Running {
    time::Time since;
    std::shared_ptr<std::atomic<bool>> stop;
  };

  void Release(std::uint64_t storage);

  std::mutex mutex_;
  std::map<std::uint64_t, Running> running_;
};

}  // namespace velk::files
