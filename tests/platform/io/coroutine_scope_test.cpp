/*
 * Checks that waiting for a descriptor, directly or through a Watch, and waiting on a Wakeup
 * suspend only the calling coroutine inside a CoroutineScope and block the thread outside one. The
 * fixture owns a pipe and an event loop; bodies passed to Spawn become coroutines on that loop and
 * do nothing until a test runs it. They capture the test's locals by reference, so the loop has to
 * finish them before those locals go. Loop runs are bounded in time, so a coroutine that stays
 * suspended shows as a failed expectation, not a hang.
 */
#include "platform/io/coroutine_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/io/wakeup.hpp"

namespace velk::io {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

/// A pipe whose ends close with the fixture.
class CoroutineWaitTest : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even after a failed SetUp; the ends are then still -1, and closing
  // -1 only returns an error.
  void SetUp() override { ASSERT_EQ(::pipe(ends_), 0); }
  void TearDown() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  template <class Body>
  void Spawn(Body body) {
    net::spawn(
        loop_,
        [body](net::yield_context yield) {
          // While this object lives, CoroutineScope::Current() is set on the thread, which makes
          // the waits in the body suspend rather than block.
          CoroutineScope scope(yield);
          body();
        },
        net::detached);
  }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

  net::io_context loop_{1};
  int ends_[2] = {-1, -1};
};

// Both coroutines share one thread: the reader's wait must let the writer run, or neither ever finishes.
TEST_F(CoroutineWaitTest, AWaitSuspendsOnlyTheWaitingCoroutine) {
  // Needs no lock: both coroutines append to it on the one thread that runs the loop.
  std::string order;
  Spawn([&] {
    order += "wait;";
    EXPECT_TRUE(WaitReady(read_end(), Readiness::kReadable, 5s));
    char byte = 0;
    EXPECT_EQ(::read(read_end(), &byte, 1), 1);
    order += std::string("read ") + byte + ";";
  });
  Spawn([&] {
    EXPECT_NE(CoroutineScope::Current(), nullptr);
    order += "write;";
    EXPECT_EQ(::write(write_end(), "x", 1), 1);
  });
  loop_.run_for(10s);
  // The write lands between the two steps of the reader, which shows the reader was suspended and
  // not holding the thread.
  EXPECT_EQ(order, "wait;write;read x;");
}

TEST_F(CoroutineWaitTest, AWaitEndsAtItsTimeOut) {
  // Starts as the opposite of the expected result, so a wait that did not return fails the test
  // too.
  bool ready = true;
  const auto start = std::chrono::steady_clock::now();
  Spawn([&] { ready = WaitReady(read_end(), Readiness::kReadable, 50ms); });
  loop_.run_for(10s);
  EXPECT_FALSE(ready);
  // Only a lower bound is checked, since a busy machine may wake the coroutine late. run_for
  // returns once the loop has no work left, so the ten seconds are not spent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(CoroutineWaitTest, OutsideACoroutineAWaitBlocksTheThread) {
  EXPECT_EQ(CoroutineScope::Current(), nullptr);
  EXPECT_FALSE(WaitReady(read_end(), Readiness::kReadable, 20ms));
  ASSERT_EQ(::write(write_end(), "x", 1), 1);
  EXPECT_TRUE(WaitReady(read_end(), Readiness::kReadable, 1s));
}

// The registration follows the watch from loop to loop, outlives the loops it was made on, and off a loop the watch
// polls; each wait starts after the pipe was drained, as the watch requires.
TEST_F(CoroutineWaitTest, AWatchFollowsItsDescriptorFromLoopToLoop) {
  Watch watch;
  char byte = 0;
  auto wait_on = [&](net::io_context& loop, bool write_meanwhile, std::chrono::milliseconds timeout) {
    bool ready = false;
    net::spawn(
        loop,
        [&](net::yield_context yield) {
          CoroutineScope scope(yield);
          ready = watch.Wait(read_end(), Readiness::kReadable, timeout);
        },
        net::detached);
    if (write_meanwhile) {
      net::spawn(
          loop,
          [&](net::yield_context yield) {
            CoroutineScope scope(yield);
            EXPECT_EQ(::write(write_end(), "x", 1), 1);
          },
          net::detached);
    }
    loop.run_for(10s);
    // A loop that ran out of work counts as stopped, and the next run_for would return at once
    // without this.
    loop.restart();
    if (ready) {
      EXPECT_EQ(::read(read_end(), &byte, 1), 1);
    }
    return ready;
  };
  {
    net::io_context first{1};
    EXPECT_FALSE(wait_on(first, false, 30ms));
    EXPECT_TRUE(wait_on(first, true, 5s));
    EXPECT_TRUE(wait_on(first, true, 5s));
    // The first loop is still alive here, so the watch has to move its registration rather than
    // find it gone.
    EXPECT_TRUE(wait_on(loop_, true, 5s));
  }
  EXPECT_FALSE(watch.Wait(read_end(), Readiness::kReadable, 20ms));
  ASSERT_EQ(::write(write_end(), "x", 1), 1);
  EXPECT_TRUE(watch.Wait(read_end(), Readiness::kReadable, 1s));
  ASSERT_EQ(::read(read_end(), &byte, 1), 1);
  {
    net::io_context gone{1};
    EXPECT_TRUE(wait_on(gone, true, 5s));
  }
  // The loop that ended took the registration with it: a new loop registers the descriptor afresh.
  net::io_context next{1};
  EXPECT_TRUE(wait_on(next, true, 5s));
  EXPECT_TRUE(wait_on(loop_, true, 5s));
  watch.Reset();
  EXPECT_TRUE(wait_on(loop_, true, 5s));
}

struct WakeupCase {
  const char* name;
  bool waiter_on_coroutine;
  bool woken;  ///< false: the deadline passes first
};

class WakeupTest : public CoroutineWaitTest, public ::testing::WithParamInterface<WakeupCase> {};

TEST_P(WakeupTest, WakesTheWaiterFromAnotherThreadOrTimesOut) {
  const WakeupCase& c = GetParam();
  std::mutex mutex;
  std::shared_ptr<Wakeup> wakeup;
  // Set to the wrong answer beforehand, so only a WaitUntil that returned can make the test pass.
  bool result = !c.woken;
  bool other_coroutine_ran = false;
  auto wait = [&] {
    std::unique_lock lock(mutex);
    // Published under the mutex, which the waker also takes: the waker gets in only once WaitUntil
    // has let go of the lock, so the wake cannot come before the wait.
    wakeup = Wakeup::ForCaller();
    const auto deadline = std::chrono::steady_clock::now() + (c.woken ? 10s : 50ms);
    result = wakeup->WaitUntil(lock, deadline);
  };
  std::thread waker([&] {
    if (!c.woken) return;
    for (;;) {
      std::lock_guard lock(mutex);
      if (wakeup) {
        wakeup->Wake();
        return;
      }
    }
  });
  if (c.waiter_on_coroutine) {
    Spawn(wait);
    Spawn([&] { other_coroutine_ran = true; });
    loop_.run_for(20s);
    EXPECT_TRUE(other_coroutine_ran);
  } else {
    wait();
  }
  waker.join();
  EXPECT_EQ(result, c.woken);
}

INSTANTIATE_TEST_SUITE_P(Io, WakeupTest,
                         ::testing::Values(WakeupCase{"CoroutineWoken", true, true},
                                           WakeupCase{"CoroutineTimesOut", true, false},
                                           WakeupCase{"ThreadWoken", false, true},
                                           WakeupCase{"ThreadTimesOut", false, false}),
                         [](const ::testing::TestParamInfo<WakeupCase>& param) { return param.param.name; });

}  // namespace
}  // namespace velk::io
