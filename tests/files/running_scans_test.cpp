/*
 * Checks that a storage has at most one running scan, held by a claim that lasts as long as the
 * scan. TryClaim returns either a claim or the start time of the scan in the way. Stopping a
 * storage marks its claim, and the end of a claim sets the signal taken from it.
 */
#include "files/running_scans.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace velk::files {
namespace {

const time::Time kFirst = time::Time::FromUnix(1'800'000'000, 0, 3600);
const time::Time kLater = time::Time::FromUnix(1'800'000'060, 0, 3600);

TEST(RunningScans, OneScanPerStorageUntilItsClaimEnds) {
  RunningScans scans;
  // The optional lets reset() end this claim midway while `scans` lives on.
  std::optional<RunningScans::Attempt> first(scans.TryClaim(3, kFirst));
  ASSERT_TRUE(first->claim);
  const RunningScans::Attempt again = scans.TryClaim(3, kLater);
  EXPECT_FALSE(again.claim);
  // The refused attempt came at kLater, yet it reports kFirst, when the holder began.
  EXPECT_EQ(again.running_since, kFirst);
  EXPECT_TRUE(scans.TryClaim(4, kLater).claim) << "another storage is free";
  first.reset();
  EXPECT_TRUE(scans.TryClaim(3, kLater).claim) << "free again once the first scan ended";
}

TEST(RunningScans, StopReachesTheRunningScanOnly) {
  RunningScans scans;
  RunningScans::Attempt three = scans.TryClaim(3, kFirst);
  RunningScans::Attempt four = scans.TryClaim(4, kFirst);
  scans.Stop(3);
  scans.Stop(5);  // none runs: nothing to do
  EXPECT_TRUE(three.claim->Stopped());
  EXPECT_FALSE(four.claim->Stopped());
}

TEST(RunningScans, AWalkOutlivingItsClaimIsToldToStop) {
  RunningScans scans;
  std::shared_ptr<const std::atomic<bool>> signal;
  {
    RunningScans::Attempt attempt = scans.TryClaim(3, kFirst);
    // Shared ownership keeps the flag readable after the claim is destroyed.
    signal = attempt.claim->StopSignal();
    EXPECT_FALSE(signal->load());
  }
  EXPECT_TRUE(signal->load());
}

}  // namespace
}  // namespace velk::files
