#include "platform/log/outputs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/stalled_pipe.hpp"

namespace velk::log {
namespace {

using testing::StalledPipe;

// A descriptor whose reader stopped must not hold up the lines of another: standard error stays readable while
// standard output is a full pipe.
TEST(OutputsTest, AStoppedDescriptorHoldsUpAndDropsOnlyItsOwnLines) {
  StalledPipe stopped;
  int readable[2] = {-1, -1};
  ASSERT_EQ(::pipe2(readable, O_NONBLOCK | O_CLOEXEC), 0);
  std::string expected;
  {
    Outputs outputs(1000);
    for (int i = 0; i < 12; ++i) {
      std::string line = "stopped " + std::to_string(i) + " ";
      line.resize(99, 'x');
      line += '\n';
      // Ten lines fill that descriptor's queue; the two after them are dropped.
      EXPECT_EQ(outputs.WriteTo(stopped.In(), line), i < 10) << i;
      if (i < 10) expected += line;
    }
    EXPECT_TRUE(outputs.WriteTo(readable[1], "other\n"));
    std::string other;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (other.size() < 6 && std::chrono::steady_clock::now() < deadline) {
      char buf[64];
      const ssize_t n = ::read(readable[0], buf, sizeof buf);
      if (n > 0) other.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(other, "other\n");
    EXPECT_EQ(outputs.Dropped(), 2u);
    EXPECT_FALSE(outputs.FlushFor(std::chrono::milliseconds(20)));  // the stopped one cannot be flushed

    stopped.Resume();
    outputs.Flush();
    expected += "2 log lines dropped\n";
  }
  EXPECT_EQ(stopped.Finish(), expected);
  ::close(readable[0]);
  ::close(readable[1]);
}

}  // namespace
}  // namespace velk::log
