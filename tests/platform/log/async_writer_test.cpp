/*
 * Checks a log writer that queues lines for a descriptor and writes them from a thread of its own:
 * order, flushing, change of output, and what happens when the reader stalls and the byte limit is
 * reached. A plain Pipe shows what came out, while a StalledPipe holds the writer thread up until
 * Resume, so that the queue can be filled to a known size. Pipes are declared before the writer
 * and so outlive it, because its destructor still writes what is queued.
 */
#include "platform/log/async_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stalled_pipe.hpp"

namespace velk::log {
namespace {

using testing::StalledPipe;

// A pipe whose read end collects what was written to it.
class Pipe {
 public:
  // Non-blocking, so that Drain ends when the pipe is empty instead of waiting for more.
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int In() const { return fds_[1]; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    // Stops at the first read that yields nothing, which on an empty pipe is an error return; what
    // arrives later is left for the next call.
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
    // The optional ends with this block while the pipe lives on, so the text read below was
    // written by the destructor at the latest, without a Flush.
    std::optional<AsyncWriter> writer(std::in_place, pipe.In());
    for (int i = 0; i < 50; ++i) {
      writer->Write(Entry(i));
      expected += Entry(i);
    }
  }
  EXPECT_EQ(pipe.Drain(), expected);
}

// Polls `done` for up to ten seconds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// 100 bytes, line end included.
std::string Line(int i) {
  std::string line = "line " + std::to_string(1000 + i) + " ";
  line.resize(99, 'x');
  return line + "\n";
}

TEST(AsyncWriterTest, AFullQueueDropsAndCountsLinesAndMarksTheGapOnceWritingResumes) {
  StalledPipe pipe;
  AsyncWriter writer(pipe.In(), 1000);
  // The writer thread blocks on the first line; the callers never do. Ten lines are 1,000 bytes: the queue is full.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(writer.Write(Line(i))) << i;
  // The line the writer thread is stuck on still counts, so the limit covers queued and unfinished
  // bytes together.
  EXPECT_EQ(writer.QueuedBytes(), 1000u);
  for (int i = 10; i < 15; ++i) EXPECT_FALSE(writer.Write(Line(i))) << i;
  EXPECT_EQ(writer.Dropped(), 5u);
  EXPECT_EQ(writer.QueuedBytes(), 1000u);

  pipe.Resume();
  writer.Flush();
  EXPECT_EQ(writer.QueuedBytes(), 0u);
  EXPECT_TRUE(writer.Write(Line(15)));
  writer.Flush();
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += Line(i);
  // The five lines lost in a row give one notice, placed where they would have stood; the total in
  // Dropped is not reset by it.
  expected += "5 log lines dropped\n" + Line(15);
  EXPECT_EQ(pipe.Finish(), expected);
  EXPECT_EQ(writer.Dropped(), 5u);
}

TEST(AsyncWriterTest, LinesQueuedWhileTheWriterWaitsGoOutWholeAndInOrder) {
  StalledPipe pipe;
  AsyncWriter writer(pipe.In());
  // The writer blocks on the first line; the rest is one batch: more short lines than one write of PIPE_BUF bytes
  // takes, a line longer than that, and short lines again.
  std::string expected = Line(0);
  writer.Write(Line(0));
  std::vector<std::string> lines;
  for (int i = 1; i <= 60; ++i) lines.push_back(Line(i));
  // With its line end this is PIPE_BUF + 2 bytes, beyond what POSIX lets a pipe take as one atomic
  // write.
  lines.push_back(std::string(PIPE_BUF + 1, 'L') + "\n");
  for (int i = 61; i <= 63; ++i) lines.push_back(Line(i));
  for (const std::string& line : lines) {
    EXPECT_TRUE(writer.Write(line));
    expected += line;
  }
  pipe.Resume();
  writer.Flush();
  EXPECT_EQ(pipe.Finish(), expected);
}

TEST(AsyncWriterTest, ALineLargerThanTheQueueIsDroppedAndMarkedAtOnce) {
  Pipe pipe;
  AsyncWriter writer(pipe.In(), 10);
  EXPECT_TRUE(writer.Write("fits\n"));
  // Eleven bytes exceed the limit of ten on their own, so this line could not be queued even with
  // the queue empty.
  EXPECT_FALSE(writer.Write(std::string(11, 'x')));
  std::string text;
  // No Flush: the writer marks the gap on its own once it has nothing else to write.
  EXPECT_TRUE(WaitUntil([&] {
    text += pipe.Drain();
    // "fits" with its line end is 5 bytes and the notice with its own is 20, hence 25.
    return text.size() >= 25;
  }));
  EXPECT_EQ(text, "fits\n1 log lines dropped\n");
  EXPECT_EQ(writer.Dropped(), 1u);
}

TEST(AsyncWriterTest, ConcurrentWritersToALaggingReaderLoseWholeLinesOnly) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  StalledPipe pipe;
  // Room for 67 lines of 61 bytes, against 8,000 written in all, so the stalled pipe forces drops.
  AsyncWriter writer(pipe.In(), 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " ";
        line.resize(60, 'x');
        writer.Write(line + "\n");
      }
    });
  // The reader comes back while the writers still write, once the queue has overflowed.
  EXPECT_TRUE(WaitUntil([&] { return writer.Dropped() > 0; }));
  pipe.Resume();
  for (auto& thread : threads) thread.join();
  writer.Flush();
  const std::string text = pipe.Finish();

  static const std::regex kData(R"(t(\d) (\d+) x+)");
  static const std::regex kNotice(R"((\d+) log lines dropped)");
  std::map<int, int> last_seen;
  std::uint64_t written = 0;
  std::uint64_t noticed = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kNotice)) {
      noticed += std::stoull(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, kData)) << "not a whole line: " << line;
    ASSERT_EQ(line.size(), 60u) << line;
    const int thread = std::stoi(m[1]);
    const int seq = std::stoi(m[2]);
    const auto seen = last_seen.find(thread);
    // Sequence numbers may have gaps where lines were dropped, but within one thread they must
    // rise. Nothing is asked of the order between threads.
    if (seen != last_seen.end()) {
      EXPECT_LT(seen->second, seq) << "out of order: " << line;
    }
    last_seen[thread] = seq;
    ++written;
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  EXPECT_GT(writer.Dropped(), 0u);
  // Several gaps may each have left a notice; their numbers have to add up to the drops counted.
  EXPECT_EQ(noticed, writer.Dropped());
  // No line may vanish unannounced: those read and those reported lost make up the 8,000.
  EXPECT_EQ(written + noticed, static_cast<std::uint64_t>(kThreads * kLinesEach));
}

}  // namespace
}  // namespace velk::log
