#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/log/async_writer.hpp"

namespace velk::log {

/// Log lines by descriptor: one bounded AsyncWriter (queue and writer thread) per descriptor, made on first use, so a
/// descriptor whose reader stopped reading holds up and drops only its own lines (a full standard output never keeps
/// the standard log on standard error from being written).
class Outputs {
 public:
  /// Each descriptor's queue holds at most `capacity_each` bytes.
  explicit Outputs(std::size_t capacity_each = AsyncWriter::kDefaultCapacity);
  /// Not copyable.
  Outputs(const Outputs&) = delete;
  /// Not copyable.
  Outputs& operator=(const Outputs&) = delete;
  /// Writes what each queue still holds, then ends the threads.
  ~Outputs();

  /// Queues `line` for `fd`; returns at once. False: dropped, that descriptor's queue was full.
  bool WriteTo(int fd, std::string line);
  /// Blocks until every line queued so far, on every descriptor, has been written.
  void Flush();
  /// Flush for at most `limit` in all; false when lines were still unwritten then.
  bool FlushFor(std::chrono::milliseconds limit);
  /// Lines dropped so far, over every descriptor.
  std::uint64_t Dropped() const;

 private:
  // Descriptors from this number on share the last writer.
  static constexpr std::size_t kOwnWriters = 1024;

  AsyncWriter& WriterFor(int fd);

  const std::size_t capacity_each_;
  std::mutex making_;
  std::array<std::atomic<AsyncWriter*>, kOwnWriters + 1> writers_{};  // owned; made once, kept to the end
};

}  // namespace velk::log
