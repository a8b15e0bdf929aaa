/*
 * Checks that RecordingResponse forwards headers, statuses, body and file writes to an inner
 * writer while remembering the latest status. SpyWriter plays the inner writer and keeps what
 * arrives in a ResponseRecorder, so each test can compare the two sides. Status() tells what was
 * last recorded, SentStatus() what the inner writer reports as sent.
 */
#include "platform/chain/recording_response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "tests/support/response_recorder.hpp"

namespace velk::chain {
namespace {

// A writer that notes WriteFile calls instead of reading the file, and refuses statuses as the server does.
class SpyWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return recorder.Header(); }
  void WriteHeader(int status) override {
    // Throws before the recorder is touched; 100 and 999 are still accepted, 1000 is not.
    if (status < 100 || status > 999) throw std::invalid_argument("status out of range");
    recorder.WriteHeader(status);
  }
  bool Write(std::string_view bytes) override { return recorder.Write(bytes); }
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    // Sets the field directly, so status_writes counts only statuses that came through
    // WriteHeader.
    if (recorder.status == 0) recorder.status = 200;
    file_fd = fd;
    file_offset = offset;
    file_length = length;
    return true;
  }
  int SentStatus() const override { return recorder.SentStatus(); }

  testing::ResponseRecorder recorder;
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
};

class RecordingResponseTest : public ::testing::Test {
 protected:
  // Declared before recording_, which is constructed from it.
  SpyWriter inner_;
  RecordingResponse recording_{inner_};
};

TEST_F(RecordingResponseTest, StartsAtZero) {
  EXPECT_EQ(recording_.Status(), 0);
  EXPECT_EQ(recording_.SentStatus(), 0);
}

TEST_F(RecordingResponseTest, LatestStatusWinsWhileTheClientGetsTheFirst) {
  recording_.WriteHeader(201);
  recording_.WriteHeader(500);
  EXPECT_EQ(recording_.Status(), 500);
  EXPECT_EQ(recording_.SentStatus(), 201);
  EXPECT_EQ(inner_.recorder.status_writes, 2);
}

TEST_F(RecordingResponseTest, FirstBodyWriteRecords200ThroughItself) {
  EXPECT_TRUE(recording_.Write("ab"));
  EXPECT_TRUE(recording_.Write("cd"));
  EXPECT_EQ(recording_.Status(), 200);
  // Two body writes cause one status write: the first sends 200 through WriteHeader, the second
  // finds a status already recorded.
  EXPECT_EQ(inner_.recorder.status_writes, 1);
  EXPECT_EQ(inner_.recorder.body, "abcd");
}

TEST_F(RecordingResponseTest, BodyWriteAfterStatusKeepsIt) {
  recording_.WriteHeader(404);
  recording_.Write("gone");
  EXPECT_EQ(recording_.Status(), 404);
  EXPECT_EQ(inner_.recorder.status_writes, 1);
}

TEST_F(RecordingResponseTest, FileWriteIsForwardedAndImplies200) {
  EXPECT_TRUE(recording_.WriteFile(7, 10, 20));
  EXPECT_EQ(recording_.Status(), 200);
  // The spy's own fallback does not count, so this one write shows that RecordingResponse sent the
  // 200 itself.
  EXPECT_EQ(inner_.recorder.status_writes, 1);
  EXPECT_EQ(inner_.file_fd, 7);
  EXPECT_EQ(inner_.file_offset, 10u);
  EXPECT_EQ(inner_.file_length, 20u);
}

TEST_F(RecordingResponseTest, HeadersAreTheInnerOnes) {
  recording_.Header().set("X-Test", "1");
  EXPECT_EQ(inner_.recorder.HeaderValue("X-Test"), "1");
}

TEST_F(RecordingResponseTest, RefusedStatusIsNotRecorded) {
  EXPECT_THROW(recording_.WriteHeader(1000), std::invalid_argument);
  // The inner writer threw, so a status may be recorded only after the inner call has accepted it.
  EXPECT_EQ(recording_.Status(), 0);
}

}  // namespace
}  // namespace velk::chain
