#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::files {

/// How long changes settle before they are applied.
struct DebounceTimes {
  std::chrono::milliseconds quiet{500};     ///< a storage's changes are due once none came for this long
  std::chrono::milliseconds longest{2000};  ///< ... or once the oldest waited this long, however busy the disk is
};

/// Gathers the changed subtrees of each storage until they settle, so that a burst (a thousand photos copied) is
/// applied as one batch. Subtrees are relative directories: "" for the whole storage, otherwise "a/b/". Not
/// thread-safe; times are passed in, so it is tested without waiting.
class ChangeDebouncer {
 public:
  using Clock = std::chrono::steady_clock;

  /// The most subtrees kept for one storage; beyond it they are folded into their common ancestor.
  static constexpr std::size_t kMostSubtrees = 256;

  /// One storage's settled changes: the fewest subtrees that cover them, none below another.
  struct Batch {
    std::uint64_t storage = 0;
    std::vector<std::string> subtrees;  ///< sorted
  };

  explicit ChangeDebouncer(DebounceTimes times = {}) : times_(times) {}

  /// Notes a change below `subtree` of `storage` at `now`.
  void Add(std::uint64_t storage, std::string_view subtree, Clock::time_point now);
  /// Takes the batches that are due at `now`, by storage.
  std::vector<Batch> TakeDue(Clock::time_point now);
  /// When the next batch falls due; nullopt when nothing waits.
  std::optional<Clock::time_point> NextDue() const;
  /// Forgets what waits for `storage`.
  void Drop(std::uint64_t storage) { waiting_.erase(storage); }
  /// True when something waits for `storage`.
  bool Waiting(std::uint64_t storage) const { return waiting_.contains(storage); }

 private:
  struct Pending {
    Clock::time_point first;
    Clock::time_point last;
    std::set<std::string, std::less<>> subtrees;
  };

  DebounceTimes times_;
  std::map<std::uint64_t, Pending> waiting_;
};

}  // namespace velk::files
