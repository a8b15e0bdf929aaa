#include "media/worker_decoder.hpp"

#include "media/decode_job.hpp"

namespace velk::media {

namespace {

constexpr int kMostEdge = 1 << 16;

proc::PoolOptions PoolOptionsFor(const WorkerDecoderOptions& options) {
  proc::PoolOptions pool;
  pool.workers = options.workers;
  pool.spawn.executable = options.executable;
  pool.spawn.arguments = options.arguments;
  pool.spawn.limits.address_space_bytes = options.memory_limit_bytes;
  pool.job_time_limit = options.job_time_limit;
  pool.job_cpu_seconds = options.job_cpu_seconds;
  pool.queue_limit = options.queue_limit;
  pool.queue_wait = options.queue_wait;
  pool.observer = options.observer;
  return pool;
}

// What a job that got a reply says, or the failure when it got none or a bad one; `status` is set either way.
struct Answered {
  DecodeStatus status = DecodeStatus::kWorkerFailed;
  std::string reason;
  std::string payload;  // only when done
};

Answered Interpret(proc::Outcome outcome) {
  Answered answered;
  if (!outcome.ok()) {
    answered.reason = std::move(outcome.failure->reason);
    return answered;
  }
  auto status = ParseStatusCode(outcome.reply.code);
  if (!status) {
    answered.reason = "worker sent a malformed reply (" + std::string(status.error().Message()) + ")";
    return answered;
  }
  answered.status = status.value();
  if (answered.status == DecodeStatus::kDone) {
    answered.payload = std::move(outcome.reply.payload);
    return answered;
  }
  answered.reason = std::move(outcome.reply.reason);
  if (answered.reason.empty() || !IsValidUtf8(answered.reason)) answered.reason = "the decoder gave no reason";
  return answered;
}

}  // namespace

WorkerDecoder::WorkerDecoder(const WorkerDecoderOptions& options) : pool_(PoolOptionsFor(options)) {}

FactsOutcome WorkerDecoder::ReadFacts(int fd, std::int64_t file_type) {
  Answered answered =
      Interpret(pool_.Run(proc::Job{static_cast<std::uint32_t>(DecodeJobKind::kFacts), EncodeFactsJob(file_type), fd}));
  FactsOutcome outcome;
  outcome.status = answered.status;
  outcome.reason = std::move(answered.reason);
  if (answered.status != DecodeStatus::kDone) return outcome;
  auto facts = ParseFacts(answered.payload);
  if (!facts) {
    outcome.status = DecodeStatus::kWorkerFailed;
    outcome.reason = "worker sent malformed facts (" + std::string(facts.error().Message()) + ")";
    return outcome;
  }
  outcome.facts = std::move(facts.value());
  return outcome;
}

ThumbnailOutcome WorkerDecoder::MakeThumbnail(int fd, std::int64_t file_type, int longest_edge,
                                              ThumbnailFormat format) {
  ThumbnailOutcome outcome;
  if (longest_edge < 1 || longest_edge > kMostEdge) {
    outcome.status = DecodeStatus::kUnsupported;
    outcome.reason = "no thumbnail of " + std::to_string(longest_edge) + " pixels";
    return outcome;
  }
  Answered answered = Interpret(pool_.Run(proc::Job{static_cast<std::uint32_t>(DecodeJobKind::kThumbnail),
                                                    EncodeThumbnailJob({file_type, longest_edge, format}), fd}));
  outcome.status = answered.status;
  outcome.reason = std::move(answered.reason);
  if (answered.status != DecodeStatus::kDone) return outcome;
  auto thumbnail = ParseThumbnail(answered.payload, longest_edge);
  if (!thumbnail) {
    outcome.status = DecodeStatus::kWorkerFailed;
    outcome.reason = "worker sent a malformed thumbnail (" + std::string(thumbnail.error().Message()) + ")";
    return outcome;
  }
  return std::move(thumbnail.value());
}

std::unique_ptr<Decoder> MakeWorkerDecoder(std::size_t workers, proc::PoolObserver* observer) {
  WorkerDecoderOptions options;
  options.workers = workers;
  options.observer = observer;
  return std::make_unique<WorkerDecoder>(options);
}

}  // namespace velk::media
