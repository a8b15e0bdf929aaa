#include "files/change_debouncer.hpp"

#include <algorithm>

namespace velk::files {

namespace {

// The deepest directory holding both (each "" or ending in "/").
std::string_view CommonAncestor(std::string_view a, std::string_view b) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
    if (a[i] == '/') kept = i + 1;
  return a.substr(0, kept);
}

}  // namespace

void ChangeDebouncer::Add(std::uint64_t storage, std::string_view subtree, Clock::time_point now) {
  auto [it, fresh] = waiting_.try_emplace(storage);
  Pending& w = it->second;
  if (fresh) w.first = now;
  w.last = now;
  // Covered already when the subtree or one of its ancestors waits.
  for (std::size_t end = 0;;) {
    if (w.subtrees.contains(subtree.substr(0, end))) return;
    const std::size_t slash = subtree.find('/', end);
    if (slash == std::string_view::npos) break;
    end = slash + 1;
  }
  // It covers those below it.
  auto below = w.subtrees.lower_bound(subtree);
  while (below != w.subtrees.end() && below->starts_with(subtree)) below = w.subtrees.erase(below);
  w.subtrees.emplace(subtree);
  if (w.subtrees.size() > kMostSubtrees) {
    // Sorted, so the first and the last bound every other one.
    const std::string common(CommonAncestor(*w.subtrees.begin(), *w.subtrees.rbegin()));
    w.subtrees.clear();
    w.subtrees.insert(common);
  }
}

std::vector<ChangeDebouncer::Batch> ChangeDebouncer::TakeDue(Clock::time_point now) {
  std::vector<Batch> due;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const Pending& w = it->second;
    if (now - w.last < times_.quiet && now - w.first < times_.longest) {
      ++it;
      continue;
    }
    due.push_back(Batch{it->first, std::vector<std::string>(w.subtrees.begin(), w.subtrees.end())});
    it = waiting_.erase(it);
  }
  return due;
}

std::optional<ChangeDebouncer::Clock::time_point> ChangeDebouncer::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [storage, w] : waiting_) {
    const Clock::time_point at = std::min(w.last + times_.quiet, w.first + times_.longest);
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace velk::files
