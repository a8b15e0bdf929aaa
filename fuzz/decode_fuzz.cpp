// The decoders on arbitrary bytes, as a worker meets a file a user brought: every outcome must be well formed (a
// reason exactly when not done, on one line; a thumbnail never larger than asked; facts within their ranges).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/decode.hpp"

// fontconfig, which poppler starts, keeps its configuration for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

constexpr int kEdge = 64;

void CheckReason(velk::media::DecodeStatus status, const std::string& reason) {
  if ((status == velk::media::DecodeStatus::kDone) != reason.empty()) std::abort();
  if (reason.find('\n') != std::string::npos) std::abort();
  if (status == velk::media::DecodeStatus::kWorkerFailed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = [] {
    velk::media::PrepareDecoders();
    return ::memfd_create("fuzz", MFD_CLOEXEC);
  }();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  const velk::media::FactsOutcome facts = velk::media::DecodeFacts(fd, 1);
  CheckReason(facts.status, facts.reason);
  if (facts.facts.width && *facts.facts.width <= 0) std::abort();
  if (facts.facts.height && *facts.facts.height <= 0) std::abort();
  if (facts.facts.orientation && (*facts.facts.orientation < 1 || *facts.facts.orientation > 8)) std::abort();
  if (facts.facts.duration_ms && *facts.facts.duration_ms < 0) std::abort();

  const velk::media::ThumbnailOutcome thumbnail =
      velk::media::DecodeThumbnail(fd, 1, kEdge, velk::media::ThumbnailFormat::kWebp);
  CheckReason(thumbnail.status, thumbnail.reason);
  if (thumbnail.status == velk::media::DecodeStatus::kDone) {
    if (thumbnail.image.empty()) std::abort();
    if (thumbnail.width < 1 || thumbnail.height < 1 || thumbnail.width > kEdge || thumbnail.height > kEdge) {
      std::abort();
    }
  } else if (!thumbnail.image.empty()) {
    std::abort();
  }
  return 0;
}
