/*
 * Runs the worker's loop for decode jobs: each job is parsed by its kind, handed to the matching
 * decoding function with the job's file, and answered with a status code, a reason and an encoded
 * result. A job that is malformed throws instead of getting a reply from here.
 */
#include "media/decode_server.hpp"

#include <stdexcept>

#include "media/decode_job.hpp"
#include "platform/proc/serve.hpp"

namespace velk::media {

namespace {

proc::Reply Answer(DecodeStatus status, std::string reason, std::string payload) {
  proc::Reply reply;
  reply.code = StatusCode(status);
  reply.reason = std::move(reason);
  reply.payload = std::move(payload);
  return reply;
}

}  // namespace

int ServeDecodeJobs(int socket, const DecodeFunctions& decode) {
  return proc::ServeJobs(socket, [&decode](proc::WorkerJob& job) {
    if (!job.file.valid()) throw std::invalid_argument("a decode job without its file");
    switch (static_cast<DecodeJobKind>(job.kind)) {
      case DecodeJobKind::kFacts: {
        auto file_type = ParseFactsJob(job.arguments);
        if (!file_type) throw std::invalid_argument(std::string(file_type.error().Message()));
        FactsOutcome outcome = decode.facts(job.file.get(), file_type.value());
        return Answer(outcome.status, std::move(outcome.reason),
                      outcome.status == DecodeStatus::kDone ? EncodeFacts(outcome.facts) : std::string());
      }
      case DecodeJobKind::kThumbnail: {
        auto params = ParseThumbnailJob(job.arguments);
        if (!params) throw std::invalid_argument(std::string(params.error().Message()));
        ThumbnailOutcome outcome =
            decode.thumbnail(job.file.get(), params->file_type, params->longest_edge, params->format);
        // Encoding may run after the reason is moved out, which works because EncodeThumbnail
        // reads just the size and the image.
        return Answer(outcome.status, std::move(outcome.reason),
                      outcome.status == DecodeStatus::kDone ? EncodeThumbnail(outcome) : std::string());
      }
    }
    // Reached when the kind matches no case, as the cast above checks nothing.
    throw std::invalid_argument("unknown decode job " + std::to_string(job.kind));
  });
}

}  // namespace velk::media
