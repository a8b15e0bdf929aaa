#pragma once

#include <cstdint>
#include <functional>

#include "media/decoder.hpp"

namespace velk::media {

/// The decoding functions a worker serves jobs with (media::DecodeFacts and media::DecodeThumbnail in the real one).
struct DecodeFunctions {
  std::function<FactsOutcome(int fd, std::int64_t file_type)> facts;
  std::function<ThumbnailOutcome(int fd, std::int64_t file_type, int longest_edge, ThumbnailFormat format)> thumbnail;
};

/// The worker's side of facts and thumbnail jobs: serves them on `socket` with `decode` until the service closes
/// its end; returns the worker's exit status. Call it confined.
int ServeDecodeJobs(int socket, const DecodeFunctions& decode);

}  // namespace velk::media
