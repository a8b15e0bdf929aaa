#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velk::app {

/// One T for each thread that uses it, made on the thread's first use and owned here, so that the event loops'
/// threads each work on their own without sharing a cache line. The first `kSlots` threads get a T each; any
/// further thread shares one of them, which the lock around each use keeps correct. A thread that ends leaves its
/// T to whichever thread later gets its id.
template <typename T, std::size_t kSlots = 256>
class PerThread {
 public:
  /// Makes each thread's T with `make`.
  explicit PerThread(std::function<T()> make) : make_(std::move(make)) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  /// Calls `use(T&)` with the calling thread's T and returns what it returns. `use` must not suspend a coroutine
  /// or call back into this object: the T is locked meanwhile.
  template <typename Use>
  decltype(auto) With(Use&& use) {
    Slot& slot = Own();
    const std::lock_guard lock(slot.mutex);
    return std::forward<Use>(use)(*slot.value);
  }

  /// The number of Ts made so far.
  std::size_t Size() const { return claimed_.load(std::memory_order_acquire); }

 private:
  // Each slot on cache lines of its own (64 bytes on the machines served): a thread locking its slot must not
  // disturb its neighbours.
  struct alignas(64) Slot {
    std::mutex mutex;
    std::optional<T> value;
  };

  Slot& Own() {
    const std::thread::id self = std::this_thread::get_id();
    const std::size_t claimed = claimed_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < claimed; ++i)
      if (owners_[i].load(std::memory_order_relaxed) == self) return slots_[i];

    const std::lock_guard lock(claim_mutex_);
    const std::size_t next = claimed_.load(std::memory_order_relaxed);
    if (next == kSlots) return slots_[SharedSlot(self)];
    slots_[next].value.emplace(make_());
    owners_[next].store(self, std::memory_order_relaxed);
    claimed_.store(next + 1, std::memory_order_release);
    return slots_[next];
  }

  static std::size_t SharedSlot(std::thread::id thread) {
    // Thread ids are aligned addresses: mix them before taking the remainder.
    const std::uint64_t mixed = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(thread)) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(mixed >> 32) % kSlots;
  }

  std::function<T()> make_;
  std::mutex claim_mutex_;
  std::atomic<std::size_t> claimed_{0};
  std::array<std::atomic<std::thread::id>, kSlots> owners_{};  // read by every lookup, written once each
  std::array<Slot, kSlots> slots_;
};

}  // namespace velk::app
