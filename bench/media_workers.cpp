// Drives velk's decoder workers (`velk media-worker` processes, through media::WorkerDecoder) as the service does:
// a 256 px WebP thumbnail of each file, from as many callers as workers, then the round trip of a facts job on the
// first file from one caller, and the peak RSS of the largest worker.
//   velk_media_workers_bench VELK_BINARY WORKERS SIZE FILE...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/worker_decoder.hpp"

int main(int argc, char** argv) {
  using namespace velk;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s VELK_BINARY WORKERS SIZE FILE...\n", argv[0]);
    return 2;
  }
  media::WorkerDecoderOptions options;
  options.executable = argv[1];
  options.workers = std::stoul(argv[2]);
  const int size = std::stoi(argv[3]);
  const std::vector<std::string> files(argv + 4, argv + argc);
  auto owned = std::make_unique<media::WorkerDecoder>(options);
  media::WorkerDecoder& decoder = *owned;
  // The workers are started (and their decoders prepared) before the clock starts, as in a running service.
  {
    std::vector<std::thread> warm;
    for (std::size_t i = 0; i < options.workers; ++i) {
      warm.emplace_back([&] {
        const int fd = ::open(files.front().c_str(), O_RDONLY | O_CLOEXEC);
        decoder.ReadFacts(fd, 2);
        ::close(fd);
      });
    }
    for (auto& thread : warm) thread.join();
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> made{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < options.workers; ++i) {
    callers.emplace_back([&] {
      for (std::size_t at; (at = next++) < files.size();) {
        const int fd = ::open(files[at].c_str(), O_RDONLY | O_CLOEXEC);
        const media::ThumbnailOutcome outcome = decoder.MakeThumbnail(fd, 2, size, media::ThumbnailFormat::kWebp);
        ::close(fd);
        if (outcome.status == media::DecodeStatus::kDone) {
          ++made;
          bytes += outcome.image.size();
        } else {
          ++failed;
          std::fprintf(stderr, "%s: %s\n", files[at].c_str(), outcome.reason.c_str());
        }
      }
    });
  }
  for (auto& thread : callers) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("worker processes: %zu thumbnails (%zu bytes, %zu failed) in %.3f s from %zu workers: %.1f files/s\n",
              made.load(), bytes.load(), failed.load(), seconds, options.workers,
              static_cast<double>(made.load()) / seconds);

  constexpr int kRounds = 300;
  const int fd = ::open(files.front().c_str(), O_RDONLY | O_CLOEXEC);
  const auto facts_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) decoder.ReadFacts(fd, 2);
  const double per_job =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - facts_start).count() / kRounds;
  ::close(fd);
  std::printf("facts of %s from one caller: %.3f ms per job\n", files.front().c_str(), per_job);
  // Once the workers are reaped, the largest one's peak RSS is the children's.
  owned.reset();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("peak RSS of the largest worker: %.1f MiB\n", static_cast<double>(children.ru_maxrss) / 1024.0);
  return failed.load() == 0 ? 0 : 1;
}
