#include "platform/log/async_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace velk::log {
namespace {

// A pipe whose read end collects what was written to it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int In() const { return fds_[1]; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Entry(int i) { return "entry " + std::to_string(i) + "\n"; }

TEST(AsyncWriterTest, FlushWaitsForEveryEntryInTheOrderQueued) {
  Pipe pipe;
  AsyncWriter writer(pipe.In());
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    writer.Write(Entry(i));
    expected += Entry(i);
  }
  writer.Flush();
  EXPECT_EQ(pipe.Drain(), expected);
  writer.Flush();  // nothing queued: returns at once
  EXPECT_EQ(pipe.Drain(), "");
}

TEST(AsyncWriterTest, EntriesKeepTheOutputTheyWereQueuedFor) {
  Pipe first;
  Pipe second;
  AsyncWriter writer(first.In());
  writer.Write("a\n");
  writer.SetOutput(second.In());
  EXPECT_EQ(writer.Output(), second.In());
  writer.Write("b\n");
  writer.Flush();
  EXPECT_EQ(first.Drain(), "a\n");
  EXPECT_EQ(second.Drain(), "b\n");
}

TEST(AsyncWriterTest, DestructionWritesWhatIsStillQueued) {
  Pipe pipe;
  std::string expected;
  {
    std::optional<AsyncWriter> writer(std::in_place, pipe.In());
    for (int i = 0; i < 50; ++i) {
      writer->Write(Entry(i));
      expected += Entry(i);
    }
  }
  EXPECT_EQ(pipe.Drain(), expected);
}

}  // namespace
}  // namespace velk::log
