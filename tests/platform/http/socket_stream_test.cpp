/*
 * Checks that a second ReadSome on a socket the first one emptied still gives the right answer,
 * whether input is waiting, comes later, does not come, or the peer closes. The same two reads run
 * once blocking the test's thread and once inside a coroutine on an io_context, and both ways must
 * end in the same strings and error codes. The fixture owns a socket pair: the stream reads one
 * end and the test plays the peer on the other.
 */
#include "platform/http/socket_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "platform/io/coroutine_scope.hpp"

namespace velk::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

/// When the second piece of input reaches the socket, after a first read that took all there was.
enum class Then { kWaitingAlready, kArrivesLater, kNothing, kPeerCloses };

struct DrainedCase {
  const char* name;
  bool on_coroutine;  ///< on a coroutine whose home descriptor is the socket, else blocking in poll(2)
  Then then;
};

class SocketStreamDrainedTest : public ::testing::TestWithParam<DrainedCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_), 0);
    // SOCK_NONBLOCK applied to both ends; clearing the flags here makes the peer's end blocking
    // again, while the stream's end stays non-blocking.
    ASSERT_EQ(::fcntl(ends_[1], F_SETFL, 0), 0);
  }
  void TearDown() override {
    ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  void Send(const std::string& text) { ASSERT_EQ(::write(ends_[1], text.data(), text.size()), ssize_t(text.size())); }
  void ClosePeer() {
    ::close(ends_[1]);
    // Marks the end as closed, so that TearDown does not close a descriptor number that may have
    // been reused since.
    ends_[1] = -1;
  }

  int ends_[2] = {-1, -1};
};

// The first read fills less than its room and so empties the socket: the second must still see input that is
// there already, input that comes later, the end of input, and its deadline.
TEST_P(SocketStreamDrainedTest, AReadAfterTheSocketWasEmptiedStillSeesWhatComes) {
  const DrainedCase& c = GetParam();
  SocketStream stream(ends_[0]);
  // "GET" takes 3 of the 64 bytes, which makes the first read a short one.
  std::array<char, 64> room{};
  const iovec piece{room.data(), room.size()};
  std::string first;
  std::string second;
  boost::system::error_code first_ec;
  boost::system::error_code second_ec;
  // Both reads fill the same room, so the bytes are copied out before the next read overwrites
  // them. The 200 ms deadline is counted afresh for each call.
  const auto read = [&](std::string& into, boost::system::error_code& ec) {
    const std::size_t n =
        stream.ReadSome(std::span<const iovec>(&piece, 1), ec, std::chrono::steady_clock::now() + 200ms);
    into.assign(room.data(), n);
  };

  Send("GET");
  if (!c.on_coroutine) {
    read(first, first_ec);
    if (c.then == Then::kWaitingAlready) Send("/x");
    if (c.then == Then::kPeerCloses) ClosePeer();
    if (c.then == Then::kArrivesLater) {
      // The blocking read occupies this thread, so the late input has to come from another one, 20
      // ms in and well within the deadline.
      std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        Send("/x");
      });
      read(second, second_ec);
      later.join();
    } else {
      read(second, second_ec);
    }
  } else {
    net::io_context loop{1};
    net::spawn(
        loop,
        [&](net::yield_context yield) {
          io::CoroutineScope scope(yield, ends_[0]);
          read(first, first_ec);
          if (c.then == Then::kWaitingAlready) Send("/x");
          if (c.then == Then::kPeerCloses) ClosePeer();
          read(second, second_ec);
        },
        net::detached);
    // The timer shares the loop's single thread with the coroutine, so its handler can send "/x"
    // only if the second read suspends; a read that blocked the thread would run into its deadline
    // instead.
    net::steady_timer later(loop);
    if (c.then == Then::kArrivesLater) {
      later.expires_after(20ms);
      later.async_wait([&](boost::system::error_code) { Send("/x"); });
    }
    // Returns as soon as the coroutine and the timer are done; the five seconds only bound a read
    // that hangs.
    loop.run_for(5s);
  }

  EXPECT_EQ(first, "GET");
  EXPECT_FALSE(first_ec);
  switch (c.then) {
    case Then::kWaitingAlready:
    case Then::kArrivesLater:
      EXPECT_EQ(second, "/x");
      EXPECT_FALSE(second_ec) << second_ec.message();
      break;
    case Then::kNothing:
      EXPECT_EQ(second, "");
      EXPECT_EQ(second_ec, net::error::timed_out);
      break;
    case Then::kPeerCloses:
      EXPECT_EQ(second, "");
      EXPECT_EQ(second_ec, net::error::eof);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Http, SocketStreamDrainedTest,
                         ::testing::Values(DrainedCase{"CoroutineInputWaiting", true, Then::kWaitingAlready},
                                           DrainedCase{"CoroutineInputLater", true, Then::kArrivesLater},
                                           DrainedCase{"CoroutineNothing", true, Then::kNothing},
                                           DrainedCase{"CoroutinePeerCloses", true, Then::kPeerCloses},
                                           DrainedCase{"PollInputWaiting", false, Then::kWaitingAlready},
                                           DrainedCase{"PollInputLater", false, Then::kArrivesLater},
                                           DrainedCase{"PollNothing", false, Then::kNothing},
                                           DrainedCase{"PollPeerCloses", false, Then::kPeerCloses}),
                         [](const ::testing::TestParamInfo<DrainedCase>& param) { return param.param.name; });

}  // namespace
}  // namespace velk::http
