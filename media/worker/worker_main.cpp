#include "media/worker/worker_main.hpp"

#include "media/decode.hpp"
#include "media/decode_server.hpp"
#include "platform/proc/seccomp_filter.hpp"

namespace velk::media {

namespace {

// Distinct from the statuses the job loop returns, so that a worker that could not confine itself shows as such.
constexpr int kNotConfined = 70;

}  // namespace

int RunMediaWorker(int socket_fd) {
  // Before the filter: the decoders load their modules and configuration now, and never again.
  PrepareDecoders();
  if (!proc::InstallSeccompFilter()) return kNotConfined;
  return ServeDecodeJobs(socket_fd, DecodeFunctions{DecodeFacts, DecodeThumbnail});
}

}  // namespace velk::media
