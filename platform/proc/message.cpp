#include "platform/proc/message.hpp"

#include <algorithm>
#include <array>

namespace velk::proc {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'V', 'K', 'W', 1};  // the last byte is the version
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kJobHeaderBytes = kHeaderBytes + 12;
constexpr std::size_t kReplyHeaderBytes = kHeaderBytes + 12;
constexpr std::uint8_t kFlagCarriesFile = 1;  // on a job
constexpr std::uint8_t kFlagLastChunk = 1;    // on a reply

void PutLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLE(std::span<const std::byte> in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(std::to_integer<std::uint8_t>(in[at + i])) << (8 * i);
  return value;
}

std::string Header(MessageType type, std::uint8_t flags, std::uint64_t job_id) {
  std::string out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  PutLE(out, 0, 2);
  PutLE(out, job_id, 8);
  return out;
}

struct Head {
  MessageType type;
  std::uint8_t flags;
  std::uint64_t job_id;
};

error::Result<Head> ParseHeader(std::span<const std::byte> message) {
  if (message.size() < kHeaderBytes) return error::Error("message shorter than its header");
  if (message.size() > kMaxMessageBytes) return error::Error("message longer than the limit");
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (std::to_integer<std::uint8_t>(message[i]) != kMagic[i]) return error::Error("not a worker message");
  }
  if (GetLE(message, 6, 2) != 0) return error::Error("reserved header bytes are not zero");
  const auto type = std::to_integer<std::uint8_t>(message[4]);
  if (type < 1 || type > 3) return error::Error("unknown message type " + std::to_string(type));
  return Head{static_cast<MessageType>(type), std::to_integer<std::uint8_t>(message[5]), GetLE(message, 8, 8)};
}

}  // namespace

std::string EncodeJob(const JobMessage& job) {
  std::string out = Header(MessageType::kJob, job.carries_file ? kFlagCarriesFile : 0, job.job_id);
  const std::string_view arguments = std::string_view(job.arguments).substr(0, kMaxJobArgumentBytes);
  PutLE(out, job.kind, 4);
  PutLE(out, job.cpu_seconds, 4);
  PutLE(out, arguments.size(), 4);
  out.append(arguments);
  return out;
}

std::string EncodeReady() { return Header(MessageType::kReady, 0, 0); }

std::vector<std::string> EncodeReply(std::uint64_t job_id, const Reply& reply) {
  const std::string_view reason = std::string_view(reply.reason).substr(0, kMaxReasonBytes);
  const std::string_view payload = std::string_view(reply.payload).substr(0, kMaxPayloadBytes);
  std::vector<std::string> messages;
  std::size_t at = 0;
  for (std::uint32_t sequence = 0;; ++sequence) {
    const std::string_view this_reason = sequence == 0 ? reason : std::string_view{};
    const std::size_t room = kMaxMessageBytes - kReplyHeaderBytes - this_reason.size();
    const std::string_view chunk = payload.substr(at, room);
    at += chunk.size();
    const bool last = at == payload.size();
    std::string out = Header(MessageType::kReply, last ? kFlagLastChunk : 0, job_id);
    out.push_back(static_cast<char>(reply.outcome));
    out.push_back(static_cast<char>(reply.code));
    PutLE(out, this_reason.size(), 2);
    PutLE(out, sequence, 4);
    PutLE(out, payload.size(), 4);
    out.append(this_reason);
    out.append(chunk);
    messages.push_back(std::move(out));
    if (last) return messages;
  }
}

error::Result<JobMessage> ParseJob(std::span<const std::byte> message, int files) {
  auto head = ParseHeader(message);
  if (!head) return head.error();
  if (head->type != MessageType::kJob) return error::Error("not a job message");
  if ((head->flags & ~kFlagCarriesFile) != 0) return error::Error("unknown job flags");
  if (message.size() < kJobHeaderBytes) return error::Error("job message shorter than its header");
  JobMessage job;
  job.job_id = head->job_id;
  job.carries_file = (head->flags & kFlagCarriesFile) != 0;
  if (files != (job.carries_file ? 1 : 0)) return error::Error("job came with " + std::to_string(files) + " files");
  job.kind = static_cast<std::uint32_t>(GetLE(message, 16, 4));
  job.cpu_seconds = static_cast<std::uint32_t>(GetLE(message, 20, 4));
  const std::uint64_t length = GetLE(message, 24, 4);
  if (length > kMaxJobArgumentBytes) return error::Error("job arguments longer than the limit");
  if (message.size() != kJobHeaderBytes + length) return error::Error("job message length disagrees with its header");
  job.arguments.assign(reinterpret_cast<const char*>(message.data()) + kJobHeaderBytes, length);
  return job;
}

error::Result<void> ParseReady(std::span<const std::byte> message, int files) {
  auto head = ParseHeader(message);
  if (!head) return head.error();
  if (head->type != MessageType::kReady) return error::Error("not a ready message");
  if (head->flags != 0 || head->job_id != 0 || message.size() != kHeaderBytes || files != 0)
    return error::Error("malformed ready message");
  return {};
}

ReplyReader::ReplyReader(std::uint64_t job_id, std::size_t max_payload)
    : job_id_(job_id), max_payload_(std::min(max_payload, kMaxPayloadBytes)) {}

error::Result<bool> ReplyReader::Feed(std::span<const std::byte> message, int files) {
  if (finished_) return error::Error("reply already ended");
  finished_ = true;  // until this message is taken
  auto head = ParseHeader(message);
  if (!head) return head.error();
  if (head->type != MessageType::kReply) return error::Error("not a reply message");
  if ((head->flags & ~kFlagLastChunk) != 0) return error::Error("unknown reply flags");
  if (head->job_id != job_id_) return error::Error("reply to another job");
  if (files != 0) return error::Error("reply came with files");
  if (message.size() < kReplyHeaderBytes) return error::Error("reply message shorter than its header");
  const auto outcome = std::to_integer<std::uint8_t>(message[16]);
  if (outcome > static_cast<std::uint8_t>(ReplyOutcome::kBadJob))
    return error::Error("unknown reply outcome " + std::to_string(outcome));
  const auto code = std::to_integer<std::uint8_t>(message[17]);
  const std::size_t reason_length = GetLE(message, 18, 2);
  const auto sequence = static_cast<std::uint32_t>(GetLE(message, 20, 4));
  const auto total = static_cast<std::uint32_t>(GetLE(message, 24, 4));
  if (sequence != next_sequence_) return error::Error("reply chunk out of order");
  if (reason_length > kMaxReasonBytes) return error::Error("reply reason longer than the limit");
  if (sequence > 0 && reason_length != 0) return error::Error("reason in a later reply chunk");
  if (kReplyHeaderBytes + reason_length > message.size()) return error::Error("reply reason runs past the message");
  if (sequence == 0) {
    if (total > max_payload_) return error::Error("reply payload longer than the limit");
    reply_.outcome = static_cast<ReplyOutcome>(outcome);
    reply_.code = code;
    total_ = total;
    reply_.reason.assign(reinterpret_cast<const char*>(message.data()) + kReplyHeaderBytes, reason_length);
    reply_.payload.reserve(total);
  } else if (static_cast<ReplyOutcome>(outcome) != reply_.outcome || code != reply_.code || total != total_) {
    return error::Error("reply chunks disagree");
  }
  const std::size_t chunk = message.size() - kReplyHeaderBytes - reason_length;
  if (chunk > total_ - reply_.payload.size()) return error::Error("reply payload longer than its header says");
  reply_.payload.append(reinterpret_cast<const char*>(message.data()) + kReplyHeaderBytes + reason_length, chunk);
  const bool last = (head->flags & kFlagLastChunk) != 0;
  if (!last && chunk == 0) return error::Error("empty reply chunk");
  const bool whole = reply_.payload.size() == total_;
  if (last != whole) return error::Error(last ? "reply ended short of its payload" : "reply goes on past its payload");
  ++next_sequence_;
  finished_ = last;
  return last;
}

}  // namespace velk::proc
