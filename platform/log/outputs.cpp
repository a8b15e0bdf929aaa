/*
 * Sends each log line to a writer picked by descriptor number. Writing, flushing and counting
 * share one array of atomic pointers: a slot goes from null to a writer once and keeps it until
 * destruction, so lookups need no lock and the mutex guards creation alone.
 */
#include "platform/log/outputs.hpp"

#include <algorithm>
#include <utility>

namespace velk::log {

Outputs::Outputs(std::size_t capacity_each) : capacity_each_(capacity_each) {}

Outputs::~Outputs() {
  for (auto& writer : writers_) delete writer.load();
}

bool Outputs::WriteTo(int fd, std::string line) { return WriterFor(fd).WriteTo(fd, std::move(line)); }

void Outputs::Flush() {
  for (auto& writer : writers_)
    if (AsyncWriter* made = writer.load(std::memory_order_acquire)) made->Flush();
}

bool Outputs::FlushFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& writer : writers_) {
    AsyncWriter* made = writer.load(std::memory_order_acquire);
    if (made == nullptr) continue;
    // Each gets what is left, at least a moment: one stuck descriptor must not cost the others their lines.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The call stands left of && so that it still runs after an earlier writer has returned false.
    all = made->FlushFor(std::max(left, std::chrono::milliseconds(1))) && all;
  }
  return all;
}

std::uint64_t Outputs::Dropped() const {
  std::uint64_t dropped = 0;
  for (const auto& writer : writers_)
    if (const AsyncWriter* made = writer.load(std::memory_order_acquire)) dropped += made->Dropped();
  return dropped;
}

AsyncWriter& Outputs::WriterFor(int fd) {
  // 1023 gets its own slot; 1024, 5000 and -1 all get slot 1024, whose writer is built with
  // whichever of them came first.
  const std::size_t slot =
      fd >= 0 && static_cast<std::size_t>(fd) < kOwnWriters ? static_cast<std::size_t>(fd) : kOwnWriters;
  if (AsyncWriter* made = writers_[slot].load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(making_);
  // Another thread may have filled the slot before the lock was taken; storing a second writer
  // would leak the first.
  AsyncWriter* made = writers_[slot].load(std::memory_order_acquire);
  if (made == nullptr) {
    made = new AsyncWriter(fd, capacity_each_);
    writers_[slot].store(made, std::memory_order_release);
  }
  return *made;
}

}  // namespace velk::log
