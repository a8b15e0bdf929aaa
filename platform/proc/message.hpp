#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.hpp"

// The messages between the service and a worker process, one SOCK_SEQPACKET message each. Every message starts
// with the same 16-byte header (magic, version, type, flags, job ID), little-endian. The parsers are strict: a
// message that is not exactly what its header says is refused whole.
namespace velk::proc {

/// The longest message either side sends or accepts.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
/// The most argument bytes one job carries.
inline constexpr std::size_t kMaxJobArgumentBytes = 4096;
/// The longest reason a reply carries.
inline constexpr std::size_t kMaxReasonBytes = 1024;
/// The most payload bytes one reply carries, over all its chunks.
inline constexpr std::size_t kMaxPayloadBytes = 16 * 1024 * 1024;

/// What a message is.
enum class MessageType : std::uint8_t {
  kJob = 1,    ///< service to worker: one job, maybe with the file it is about
  kReady = 2,  ///< worker to service: set up and confined, waiting for jobs
  kReply = 3,  ///< worker to service: one chunk of a job's reply
};

/// How a worker answered a job.
enum class ReplyOutcome : std::uint8_t {
  kHandled = 0,      ///< the job's handler answered; its code and reason say how
  kOutOfMemory = 1,  ///< an allocation failed under the worker's memory limit; the worker exits after saying so
  kBadJob = 2,       ///< the worker could not read the job
};

/// One job as the worker receives it.
struct JobMessage {
  std::uint64_t job_id = 0;
  std::uint32_t kind = 0;         ///< which handler, as the two sides agree
  std::uint32_t cpu_seconds = 0;  ///< the job's CPU time limit; 0: none
  bool carries_file = false;      ///< a descriptor came with it
  std::string arguments;          ///< the handler's own encoding
};

/// A whole reply, assembled from its chunks.
struct Reply {
  ReplyOutcome outcome = ReplyOutcome::kHandled;
  std::uint8_t code = 0;  ///< the handler's own status code
  std::string reason;
  std::string payload;
};

/// The bytes of one job message.
std::string EncodeJob(const JobMessage& job);
/// The bytes of the ready message.
std::string EncodeReady();
/// The messages of one reply: the payload in chunks that each fit kMaxMessageBytes, at least one message. Reason and
/// payload are cut to their bounds.
std::vector<std::string> EncodeReply(std::uint64_t job_id, const Reply& reply);

/// The job in `message`, which came with `files` descriptors.
error::Result<JobMessage> ParseJob(std::span<const std::byte> message, int files);
/// Checks that `message`, which came with `files` descriptors, is the ready message.
error::Result<void> ParseReady(std::span<const std::byte> message, int files);

/// Assembles the reply to one job from its messages, in order, refusing anything out of place.
class ReplyReader {
 public:
  /// For the reply to `job_id`, whose payload may be at most `max_payload` bytes (at most kMaxPayloadBytes).
  explicit ReplyReader(std::uint64_t job_id, std::size_t max_payload = kMaxPayloadBytes);

  /// Takes the next message, which came with `files` descriptors: true once the reply is whole. After an error or
  /// once whole, takes nothing more.
  error::Result<bool> Feed(std::span<const std::byte> message, int files);
  /// The whole reply; only after Feed said it is whole.
  Reply Take() { return std::move(reply_); }

 private:
  std::uint64_t job_id_;
  std::size_t max_payload_;
  std::uint32_t next_sequence_ = 0;
  std::uint32_t total_ = 0;
  bool finished_ = false;  // whole, or refused
  Reply reply_;
};

/// `text` as the span the parsers take.
inline std::span<const std::byte> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace velk::proc
