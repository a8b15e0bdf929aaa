/*
 * Checks the byte format of the messages between a pool and its worker. Jobs and replies go
 * through the encoders and back through ParseJob and ReplyReader; broken ones are made by patching
 * a good encoding with With, or written field by field with ReplyBytes, and must be refused. A
 * ReplyReader keeps state from one message to the next, so the order in which a reply case lists
 * its messages is part of the case.
 */
#include "platform/proc/message.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::proc {
namespace {

// Writes the lowest bytes of value, least significant first, whatever the host's byte order:
// LE(4097, 4) gives 01 10 00 00. Higher bytes are dropped silently, and more than 8 would shift
// past the 64-bit value, which is undefined.
std::string LE(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A reply message written by hand, so that each field can be wrong on its own.
std::string ReplyBytes(std::uint64_t job, std::uint32_t sequence, std::uint32_t total, std::string_view body, bool last,
                       std::string_view reason = "", std::uint8_t outcome = 0, std::uint8_t code = 0) {
  // The fixed part takes 28 bytes: magic and version at 0, type at 4, flags at 5, two reserved
  // bytes at 6, job ID at 8, outcome at 16, code at 17, reason length at 18, sequence at 20, total
  // at 24. Cases below cut and patch at these offsets.
  std::string out = "VKW\x01";
  out += '\x03';
  out += last ? '\x01' : '\x00';
  out += LE(0, 2) + LE(job, 8);
  out += static_cast<char>(outcome);
  out += static_cast<char>(code);
  out += LE(reason.size(), 2) + LE(sequence, 4) + LE(total, 4);
  out += reason;
  out += body;
  return out;
}

TEST(WorkerMessage, AJobSurvivesTheRoundTrip) {
  // The explicit length of 13 keeps the NUL inside the arguments; a plain literal would stop after
  // "args". The job ID has eight different bytes, so a lost or misplaced one shows.
  const JobMessage job{0x0102030405060708, 7, 15, true, std::string("args\0with nul", 13)};
  const std::string bytes = EncodeJob(job);
  auto parsed = ParseJob(Bytes(bytes), 1);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->job_id, job.job_id);
  EXPECT_EQ(parsed->kind, 7u);
  EXPECT_EQ(parsed->cpu_seconds, 15u);
  EXPECT_TRUE(parsed->carries_file);
  EXPECT_EQ(parsed->arguments, job.arguments);
  EXPECT_TRUE(ParseReady(Bytes(EncodeReady()), 0));
}

TEST(WorkerMessage, ALargeReplyIsCutIntoChunksThatReassemble) {
  Reply reply{ReplyOutcome::kHandled, 9, "why not", std::string(3 * kMaxMessageBytes + 17, 'p')};
  // A varied pattern, as a uniform fill would compare equal even if chunks were joined in the
  // wrong order.
  for (std::size_t i = 0; i < reply.payload.size(); ++i) reply.payload[i] = static_cast<char>(i * 31);
  const std::vector<std::string> messages = EncodeReply(42, reply);
  ASSERT_EQ(messages.size(), 4u);
  ReplyReader reader(42);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_LE(messages[i].size(), kMaxMessageBytes);
    auto whole = reader.Feed(Bytes(messages[i]), 0);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole.value(), i + 1 == messages.size());
  }
  const Reply back = reader.Take();
  EXPECT_EQ(back.code, 9);
  EXPECT_EQ(back.reason, "why not");
  EXPECT_EQ(back.payload, reply.payload);
  // An empty reply is one message.
  EXPECT_EQ(EncodeReply(1, Reply{}).size(), 1u);
}

struct BadJobCase {
  std::string name;
  std::string bytes;
  int files = 0;
};

std::ostream& operator<<(std::ostream& out, const BadJobCase& c) { return out << c.name; }

class BadJob : public ::testing::TestWithParam<BadJobCase> {};

TEST_P(BadJob, IsRefused) { EXPECT_FALSE(ParseJob(Bytes(GetParam().bytes), GetParam().files)); }

// 31 bytes: the 16-byte common header, eight for the kind and the CPU seconds, the arguments'
// length at offset 24, and "abc". It carries no file, which matches BadJobCase's default of none.
const std::string kGoodJob = EncodeJob(JobMessage{5, 1, 0, false, "abc"});

std::string With(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// The two cuts fall on either side of the common header: 10 bytes end inside it, 20 end after it
// but before the job's own fields are complete. In the case of 4097 the length and the bytes
// agree, so the limit on arguments is what must refuse it.
INSTANTIATE_TEST_SUITE_P(
    WorkerMessage, BadJob,
    ::testing::Values(BadJobCase{"empty", ""}, BadJobCase{"header_cut_short", kGoodJob.substr(0, 10)},
                      BadJobCase{"job_header_cut_short", kGoodJob.substr(0, 20)},
                      BadJobCase{"wrong_magic", With(kGoodJob, 0, 'X')},
                      BadJobCase{"other_version", With(kGoodJob, 3, '\x02')},
                      BadJobCase{"unknown_type", With(kGoodJob, 4, '\x09')},
                      BadJobCase{"a_reply_not_a_job", With(kGoodJob, 4, '\x03')},
                      BadJobCase{"unknown_flag", With(kGoodJob, 5, '\x02')},
                      BadJobCase{"reserved_byte_set", With(kGoodJob, 6, '\x01')},
                      BadJobCase{"arguments_longer_than_message", With(kGoodJob, 24, '\x04')},
                      BadJobCase{"arguments_shorter_than_message", kGoodJob + "x"},
                      BadJobCase{"arguments_past_the_limit", EncodeJob(JobMessage{5, 1, 0, false, ""}).substr(0, 24) +
                                                                 LE(4097, 4) + std::string(4097, 'a')},
                      BadJobCase{"file_without_its_flag", kGoodJob, 1},
                      BadJobCase{"flag_without_its_file", EncodeJob(JobMessage{5, 1, 0, true, "abc"}), 0},
                      BadJobCase{"two_files", EncodeJob(JobMessage{5, 1, 0, true, "abc"}), 2},
                      BadJobCase{"longer_than_any_message", kGoodJob + std::string(kMaxMessageBytes, 'a')}),
    velk::testing::CaseName());

struct BadReplyCase {
  std::string name;
  std::vector<std::string> messages;  // fed in turn; the last one must be refused
  int files = 0;
};

std::ostream& operator<<(std::ostream& out, const BadReplyCase& c) { return out << c.name; }

class BadReply : public ::testing::TestWithParam<BadReplyCase> {};

TEST_P(BadReply, IsRefusedAtItsLastMessage) {
  const BadReplyCase& c = GetParam();
  ReplyReader reader(7, 1000);
  // The messages before the last must be accepted, or the case would pass for the wrong reason. A
  // case needs at least one message, as back() on an empty vector is undefined.
  for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) {
    auto fed = reader.Feed(Bytes(c.messages[i]), 0);
    ASSERT_TRUE(fed) << "message " << i << ": " << fed.error().Message();
  }
  auto last = reader.Feed(Bytes(c.messages.back()), c.files);
  EXPECT_FALSE(last);
}

// The repeated and the skipped chunk both bring 2 + 2 bytes for a total of 4, which leaves the
// sequence number as what is wrong. A total of 1001 passes the reader's limit of 1000 when it is
// announced, with one byte received. The reason past the message is spliced in at offset 18 and
// claims five bytes where three follow.
INSTANTIATE_TEST_SUITE_P(
    WorkerMessage, BadReply,
    ::testing::Values(
        BadReplyCase{"to_another_job", {ReplyBytes(8, 0, 2, "ab", true)}},
        BadReplyCase{"a_job_not_a_reply", {EncodeJob(JobMessage{7, 1, 0, false, ""})}},
        BadReplyCase{"ready_in_place_of_a_reply", {EncodeReady()}},
        BadReplyCase{"with_a_file", {ReplyBytes(7, 0, 2, "ab", true)}, 1},
        BadReplyCase{"header_cut_short", {ReplyBytes(7, 0, 0, "", true).substr(0, 27)}},
        BadReplyCase{"unknown_outcome", {ReplyBytes(7, 0, 0, "", true, "", 3)}},
        BadReplyCase{"unknown_flag", {With(ReplyBytes(7, 0, 0, "", true), 5, '\x03')}},
        BadReplyCase{"reason_past_the_message",
                     {ReplyBytes(7, 0, 0, "", true).substr(0, 18) + LE(5, 2) +
                      ReplyBytes(7, 0, 0, "", true).substr(20) + "abc"}},
        BadReplyCase{"reason_past_the_limit", {ReplyBytes(7, 0, 0, "", true, std::string(1025, 'r'))}},
        BadReplyCase{"payload_past_the_limit", {ReplyBytes(7, 0, 1001, "a", false)}},
        BadReplyCase{"first_chunk_out_of_order", {ReplyBytes(7, 1, 2, "ab", true)}},
        BadReplyCase{"chunk_repeated", {ReplyBytes(7, 0, 4, "ab", false), ReplyBytes(7, 0, 4, "cd", true)}},
        BadReplyCase{"chunk_skipped", {ReplyBytes(7, 0, 4, "ab", false), ReplyBytes(7, 2, 4, "cd", true)}},
        BadReplyCase{"more_payload_than_announced", {ReplyBytes(7, 0, 2, "abc", true)}},
        BadReplyCase{"last_chunk_short_of_the_payload", {ReplyBytes(7, 0, 4, "abc", true)}},
        BadReplyCase{"whole_but_not_marked_last", {ReplyBytes(7, 0, 3, "abc", false)}},
        BadReplyCase{"empty_chunk_not_last", {ReplyBytes(7, 0, 3, "", false)}},
        BadReplyCase{"later_chunk_changes_the_total",
                     {ReplyBytes(7, 0, 4, "ab", false), ReplyBytes(7, 1, 5, "cd", false)}},
        BadReplyCase{"later_chunk_changes_the_code",
                     {ReplyBytes(7, 0, 4, "ab", false), ReplyBytes(7, 1, 4, "cd", true, "", 0, 1)}},
        BadReplyCase{"reason_in_a_later_chunk",
                     {ReplyBytes(7, 0, 4, "ab", false), ReplyBytes(7, 1, 4, "cd", true, "late")}},
        BadReplyCase{"message_after_the_last", {ReplyBytes(7, 0, 2, "ab", true), ReplyBytes(7, 1, 2, "", true)}}),
    velk::testing::CaseName());

TEST(WorkerMessage, AReaderTakesNothingAfterItRefusedAMessage) {
  ReplyReader reader(7);
  EXPECT_FALSE(reader.Feed(Bytes(ReplyBytes(7, 1, 2, "ab", true)), 0));
  // A fresh reader would take this message as a complete reply; it is refused because the failure
  // before it sticks.
  EXPECT_FALSE(reader.Feed(Bytes(ReplyBytes(7, 0, 2, "ab", true)), 0));
}

}  // namespace
}  // namespace velk::proc
