#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder.hpp"
#include "platform/proc/pool_observer.hpp"
#include "platform/proc/worker_pool.hpp"

namespace velk::media {

/// How the decoder workers run.
struct WorkerDecoderOptions {
  std::size_t workers = 1;
  std::string executable = "/proc/self/exe";           ///< this binary
  std::vector<std::string> arguments{"media-worker"};  ///< its worker mode
  std::uint64_t memory_limit_bytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds job_time_limit{20'000};
  std::uint32_t job_cpu_seconds = 15;
  /// Jobs that may wait for a worker (a scan hands over many facts jobs at once) before callers wait for room.
  std::size_t queue_limit = 256;
  std::chrono::milliseconds queue_wait{60'000};
  proc::PoolObserver* observer = nullptr;  ///< optional; must outlive the decoder
};

/// A Decoder whose every job runs in a pool of confined worker processes (`velk media-worker`); a worker that
/// crashes, hangs or runs out of memory costs its job (kWorkerFailed with the reason) and is replaced.
class WorkerDecoder final : public Decoder {
 public:
  explicit WorkerDecoder(const WorkerDecoderOptions& options);

  FactsOutcome ReadFacts(int fd, std::int64_t file_type) override;
  ThumbnailOutcome MakeThumbnail(int fd, std::int64_t file_type, int longest_edge, ThumbnailFormat format) override;

 private:
  proc::WorkerPool pool_;
};

/// The service's decoder: `workers` processes of this binary in its worker mode (at least one), told of in
/// `observer` (may be null).
std::unique_ptr<Decoder> MakeWorkerDecoder(std::size_t workers, proc::PoolObserver* observer);

}  // namespace velk::media
