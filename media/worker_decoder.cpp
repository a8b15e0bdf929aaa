/*
 * Runs decoding jobs in a pool of worker processes and turns their replies into outcomes.
 * ReadFacts and MakeThumbnail follow the same path: encode the job, attach a check the pool can
 * apply to the reply, run it, let Interpret sort the result, then parse the payload. Failures come
 * back as a status and a reason in the outcome. The pool is the one member, built from the options
 * at construction.
 */
#include "media/worker_decoder.hpp"

#include <functional>
#include <string_view>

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
  pool.thread_name = "decoder";
  return pool;
}

// Refuses a reply no honest worker sends, so that the pool ends the worker that sent it.
template <class Parse>
std::function<error::Result<void>(const proc::Reply&)> CheckWith(std::string what, Parse parse) {
  // The closure owns its label and parser, because it travels with the job beyond this call. It
  // reports just whether the reply parses and drops the parsed value.
  return [what = std::move(what), parse](const proc::Reply& reply) -> error::Result<void> {
    auto status = ParseStatusCode(reply.code);
    if (!status) return status.error();
    // A reply with another valid status passes without a look at its payload, as no result is read
    // from it.
    if (status.value() != DecodeStatus::kDone) return {};
    if (auto parsed = parse(reply.payload); !parsed)
      return error::Error(what + ": " + std::string(parsed.error().Message()));
    return {};
  };
}

// What a job that got a reply says, or the failure when it got none or a bad one; `status` is set either way.
struct Answered {
  // Starts as a failure, so the early returns in Interpret need to set just the reason.
  DecodeStatus status = DecodeStatus::kWorkerFailed;
  std::string reason;
  std::string payload;  // only when done
};

// Three endings are told apart: no reply, a reply with an unknown status code, and a reply with a
// valid one. The payload is handed on for kDone alone, and a reason is given in the other cases.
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
  // The text comes from the worker process, so an empty or wrongly encoded reason is replaced by a
  // fixed one.
  if (answered.reason.empty() || !IsValidUtf8(answered.reason)) answered.reason = "the decoder gave no reason";
  return answered;
}

}  // namespace

WorkerDecoder::WorkerDecoder(const WorkerDecoderOptions& options) : pool_(PoolOptionsFor(options)) {}

FactsOutcome WorkerDecoder::ReadFacts(int fd, std::int64_t file_type) {
  proc::Job job{static_cast<std::uint32_t>(DecodeJobKind::kFacts), EncodeFactsJob(file_type), fd};
  // The same parser runs twice: here for the pool's verdict on the worker, and below to get the
  // facts themselves.
  job.check = CheckWith("facts", [](std::string_view payload) { return ParseFacts(payload); });
  Answered answered = Interpret(pool_.Run(std::move(job)));
  FactsOutcome outcome;
  outcome.status = answered.status;
  outcome.reason = std::move(answered.reason);
  // The payload is empty unless the job is done, so parsing has to stop here.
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
  // Refused before a job is queued, so a bad size costs no worker: 0 and 65537 are turned away, 1
  // and 65536 go through.
  if (longest_edge < 1 || longest_edge > kMostEdge) {
    outcome.status = DecodeStatus::kUnsupported;
    outcome.reason = "no thumbnail of " + std::to_string(longest_edge) + " pixels";
    return outcome;
  }
  proc::Job job{static_cast<std::uint32_t>(DecodeJobKind::kThumbnail),
                EncodeThumbnailJob({file_type, longest_edge, format}), fd};
  // The edge is captured by value and given to the parser, so the reply is judged against the size
  // that was asked for.
  job.check = CheckWith("thumbnail",
                        [longest_edge](std::string_view payload) { return ParseThumbnail(payload, longest_edge); });
  Answered answered = Interpret(pool_.Run(std::move(job)));
  outcome.status = answered.status;
  outcome.reason = std::move(answered.reason);
  if (answered.status != DecodeStatus::kDone) return outcome;
  auto thumbnail = ParseThumbnail(answered.payload, longest_edge);
  if (!thumbnail) {
    outcome.status = DecodeStatus::kWorkerFailed;
    outcome.reason = "worker sent a malformed thumbnail (" + std::string(thumbnail.error().Message()) + ")";
    return outcome;
  }
  // The parsed value is returned in place of the local outcome, whose fields serve the failure
  // paths.
  return std::move(thumbnail.value());
}

// Just the worker count and the observer are chosen here. The executable, limits and queue
// settings keep the defaults of WorkerDecoderOptions.
std::unique_ptr<Decoder> MakeWorkerDecoder(std::size_t workers, proc::PoolObserver* observer) {
  WorkerDecoderOptions options;
  options.workers = workers;
  options.observer = observer;
  return std::make_unique<WorkerDecoder>(options);
}

}  // namespace velk::media
