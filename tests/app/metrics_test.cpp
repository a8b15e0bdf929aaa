/*
 * Checks the metric types under exact sums: bucket limits, totals added from many threads, and the
 * dropped-line count in the exposition text.
 */
#include "app/metrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/outputs.hpp"

namespace velk::app {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LatencyHistogram, BucketsAreUpperBoundsInclusive) {
  LatencyHistogram histogram;
  histogram.Observe(microseconds(500));  // exactly the first bound
  histogram.Observe(microseconds(501));
  histogram.Observe(seconds(10));
  histogram.Observe(seconds(11));
  // Buckets hold their own counts, not running totals, and the extra last one takes what exceeds
  // the greatest bound, here the 11 s.
  const auto buckets = histogram.Buckets();
  EXPECT_EQ(buckets[0], 1u);
  EXPECT_EQ(buckets[1], 1u);
  EXPECT_EQ(buckets[LatencyHistogram::kBounds.size() - 1], 1u);
  EXPECT_EQ(buckets.back(), 1u);
  // 0.0005 + 0.000501 + 10 + 11 seconds.
  EXPECT_DOUBLE_EQ(histogram.SumSeconds(), 21.001001);
}

TEST(ShardedCounter, SumsWhatEveryThreadAdded) {
  ShardedCounter counter;
  LatencyHistogram histogram;
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&] {
      // Each round adds 3 - 1 = 2, so 24 threads of 1000 rounds give 48,000, and the histogram
      // gets 24,000 observations.
      for (int i = 0; i < 1000; ++i) {
        counter.Add(3);
        counter.Add(-1);
        histogram.Observe(milliseconds(2));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Sum(), 24 * 1000 * 2);
  EXPECT_EQ(histogram.Buckets()[2], 24u * 1000u);
}

TEST(Metrics, CountsTheLogLinesDropped) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  {
    // A queue too small for any line drops every one.
    log::Outputs lines(0);
    Metrics metrics;
    metrics.WatchLog(&lines);
    // The sample must be present at 0 before anything is dropped. The leading newline ties the
    // match to the start of a line, so the "# TYPE" line cannot satisfy it.
    EXPECT_NE(metrics.Exposition().find("\nvelk_log_lines_dropped_total 0\n"), std::string::npos);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(lines.WriteTo(null, "a line\n"));
    const std::string text = metrics.Exposition();
    EXPECT_NE(text.find("# TYPE velk_log_lines_dropped_total counter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvelk_log_lines_dropped_total 3\n"), std::string::npos) << text;
  }
  ::close(null);
}

}  // namespace
}  // namespace velk::app
