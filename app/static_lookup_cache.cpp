/*
 * Keeps decisions in two lists ordered by recent use, with one index over both that leads from a
 * path to its list node. Expiry is checked on lookup alone, so an entry nobody asks for stays
 * until its list needs the room or its path is stored or forgotten.
 */
#include "app/static_lookup_cache.hpp"

#include <iterator>
#include <utility>

namespace velk::app {

const StaticLookup* StaticLookupCache::Find(std::string_view path, Clock::time_point now) {
  const auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  const Entries::iterator entry = found->second;
  if (now - entry->made >= limits_.validity) {
    Erase(entry);
    return nullptr;
  }
  Entries& list = ListOf(*entry);
  list.splice(list.begin(), list, entry);
  return &entry->lookup;
}

void StaticLookupCache::Store(std::string_view path, StaticLookup lookup, Clock::time_point now) {
  Forget(path);
  if (path.size() > limits_.max_path_bytes) return;
  const bool holds_file = lookup.file != nullptr;
  Entries& list = holds_file ? files_ : decisions_;
  const std::size_t capacity = holds_file ? limits_.max_open_files : limits_.max_decisions;
  if (capacity == 0) return;
  while (list.size() >= capacity) Erase(std::prev(list.end()));
  list.push_front(Entry{std::string(path), std::move(lookup), now});
  // The key must view the node's own string, as the caller's may be gone later; nodes stay put
  // when spliced.
  index_.emplace(list.front().path, list.begin());
}

void StaticLookupCache::Forget(std::string_view path) {
  const auto found = index_.find(path);
  if (found != index_.end()) Erase(found->second);
}

void StaticLookupCache::Erase(Entries::iterator entry) {
  index_.erase(entry->path);
  ListOf(*entry).erase(entry);
}

}  // namespace velk::app
