// Makes a thumbnail of each file named on the command line with velk's decoders, in this process, one after the
// other, and prints the count, the time and the process's peak RSS (getrusage): what one decoder worker needs.
//   thumbnail_peak EDGE FILE...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "media/decode.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: thumbnail_peak EDGE FILE...\n");
    return 2;
  }
  const int edge = std::atoi(argv[1]);
  velk::media::PrepareDecoders();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  int made = 0;
  long bytes = 0;
  for (int i = 2; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      continue;
    }
    const auto outcome = velk::media::DecodeThumbnail(fd, 1, edge, velk::media::ThumbnailFormat::kWebp);
    ::close(fd);
    if (outcome.status != velk::media::DecodeStatus::kDone) {
      std::fprintf(stderr, "%s: %s\n", argv[i], outcome.reason.c_str());
      continue;
    }
    ++made;
    bytes += static_cast<long>(outcome.image.size());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("made %d thumbnails (%ld bytes) in %.3f s; peak RSS %.1f MiB (%.1f MiB after start-up)\n", made, bytes,
              seconds, static_cast<double>(after.ru_maxrss) / 1024.0, static_cast<double>(before.ru_maxrss) / 1024.0);
  return made == argc - 2 ? 0 : 1;
}
