#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/http_client.hpp"

namespace velk::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velk::testing::Get;
using velk::testing::RawConnection;

// Time limits are judged with this much room, for a machine busy with other tests.
constexpr auto kSlack = 2s;

/// Counts the connections the server accepted and closed.
class ConnectionCounts final : public ServerObserver {
 public:
  void ConnectionOpened() override { opened_.fetch_add(1); }
  void ConnectionClosed() override { closed_.fetch_add(1); }
  /// Waits until `count` connections have been accepted, at most `limit`; false when they were not.
  bool WaitForOpened(int count, std::chrono::milliseconds limit) const { return WaitFor(opened_, count, limit); }
  /// Waits until `count` connections have closed, at most `limit`; false when they did not.
  bool WaitForClosed(int count, std::chrono::milliseconds limit) const { return WaitFor(closed_, count, limit); }

 private:
  static bool WaitFor(const std::atomic<int>& counter, int count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (counter.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return counter.load() >= count;
  }

  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
};

/// Every time limit of the server at one second, so that each fault shows within a few.
ServerOptions ShortLimits() {
  ServerOptions options;
  options.header_timeout = 1s;
  options.body_timeout = 1s;
  options.idle_timeout = 1s;
  options.write_timeout = 1s;
  return options;
}

/// A server on an ephemeral loopback port whose "/hold" requests wait until the test releases them.
class LimitsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options, Handler handler = {}) {
    options.observer = &counts_;
    if (!handler) {
      handler = [this](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          std::unique_lock lock(mutex_);
          ++held_;
          changed_.notify_all();
          changed_.wait_for(lock, 10s, [this] { return released_; });
        }
        w.Write("served " + r.path);
      };
    }
    server_ = std::make_unique<Server>(std::move(handler), options);
    const error::Result<void> listening = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    Release();
    if (!server_) return;
    server_->Stop();
    const error::Result<void> served = serving_.get();
    EXPECT_TRUE(served.ok()) << served.error().Message();
  }

  /// Waits until `count` "/hold" requests are being served.
  bool WaitForHeld(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return held_ >= count; });
  }

  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::uint16_t Port() const { return server_->Port(); }

  ConnectionCounts counts_;
  std::unique_ptr<Server> server_;
  std::future<error::Result<void>> serving_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// ---- slow clients ----------------------------------------------------------------------------------

struct SlowClientCase {
  std::string name;
  std::string first;  ///< sent at once
  std::string drip;   ///< then sent a byte every 200 ms while the connection lasts (at most 6 s)
  int status;         ///< the reply expected, 0 for a close without one
  bool answer_first;  ///< `first` is a whole request, answered before the slow part begins
};

void PrintTo(const SlowClientCase& c, std::ostream* out) { *out << c.name; }

class SlowClientTest : public LimitsTest, public ::testing::WithParamInterface<SlowClientCase> {};

TEST_P(SlowClientTest, IsCutOffAfterItsTimeLimit) {
  const SlowClientCase& c = GetParam();
  Start(ShortLimits());
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Connected());
  ASSERT_TRUE(connection.Send(c.first));
  if (c.answer_first) {
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "served /");
  }
  const auto began = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    for (std::size_t i = 0; i < 30 && !c.drip.empty() && !stop; ++i) {
      if (!connection.Send(c.drip.substr(i % c.drip.size(), 1))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  // Without a reply, this is the end of the connection.
  const std::optional<velk::testing::Reply> reply = connection.ReadReply();
  const auto took = Clock::now() - began;
  const bool closed = connection.PeerClosed();
  stop = true;
  dripping.join();

  if (c.status != 0) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
  } else {
    EXPECT_FALSE(reply.has_value()) << reply->raw;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms) << "not before the limit";
  EXPECT_LE(took, 1s + kSlack) << "soon after the limit";
  ASSERT_TRUE(counts_.WaitForClosed(1, 3s));

  // The others are still served.
  auto next = velk::testing::Fetch(Port(), Get("/next"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "served /next");
}

INSTANTIATE_TEST_SUITE_P(
    Server, SlowClientTest,
    ::testing::Values(
        SlowClientCase{"SlowHeadGets408", "GET / HTTP/1.1\r\nHost: x\r\n", "X-Drip: 1234567890\r\n", 408, false},
        SlowClientCase{"SlowRequestLineGets408", "G", "ET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 408, false},
        SlowClientCase{"SlowHeadAfterAKeptRequestGets408", Get("/"), "GET / HTTP/1.1\r\nHost: x\r\nX: 1234567890", 408,
                       true},
        SlowClientCase{"SilentNewConnectionIsClosed", "", "", 0, false},
        SlowClientCase{"IdleKeptConnectionIsClosed", Get("/"), "", 0, true},
        SlowClientCase{"PausedBodyGets408", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", 408,
                       false},
        SlowClientCase{"PausedChunkedBodyGets408",
                       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", 408, false}),
    velk::testing::CaseName());

// A body that keeps coming, however slowly, is not cut: the limit is on the pauses.
TEST_F(LimitsTest, BodyThatKeepsComingIsRead) {
  Start(ShortLimits(), [](ResponseWriter& w, Request& r) { w.Write("got " + r.body); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (char c : std::string("abcdefgh")) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(connection.Send(std::string(1, c)));
  }
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "got abcdefgh");
}

// ---- a client that reads nothing --------------------------------------------------------------------

class UnreadReplyTest : public LimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnreadReplyTest, IsCutOffAfterTheWriteTimeout) {
  const bool from_file = GetParam();
  // Far more than the socket buffers hold; sparse, so that it costs no disk.
  std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  ASSERT_NE(file, nullptr);
  constexpr std::uint64_t kFileBytes = 1ull << 30;
  ASSERT_EQ(::ftruncate(::fileno(file.get()), static_cast<off_t>(kFileBytes)), 0);

  // From the last write that went through to the one that failed; shared with a handler that may outlive the test.
  auto stalled = std::make_shared<std::promise<std::chrono::nanoseconds>>();
  Start(ShortLimits(), [from_file, file, stalled](ResponseWriter& w, Request&) {
    auto last = Clock::now();
    bool ok = true;
    if (from_file) {
      ok = w.WriteFile(::fileno(file.get()), 0, kFileBytes);
    } else {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 1024 && ok; ++i) {
        last = Clock::now();
        ok = w.Write(block);
      }
    }
    stalled->set_value(ok ? std::chrono::nanoseconds::max() : Clock::now() - last);
  });
  RawConnection connection(Port());
  const auto began = Clock::now();
  ASSERT_TRUE(connection.Send(Get("/")));
  auto result = stalled->get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const auto stall = result.get();
  EXPECT_GE(stall, 900ms);
  if (!from_file) {
    EXPECT_LE(stall, 1s + kSlack);
  }
  EXPECT_LE(Clock::now() - began, 1s + kSlack + 5s) << "filling the socket buffers takes a moment, no more";
  EXPECT_TRUE(counts_.WaitForClosed(1, kSlack));
  std::string kept;
  EXPECT_LT(connection.Drain(kept, 0, 5s), kFileBytes) << "the reply was cut";
}

INSTANTIATE_TEST_SUITE_P(Server, UnreadReplyTest, ::testing::Values(false, true),
                         [](const auto& each) { return std::string(each.param ? "WriteFile" : "Write"); });

// ---- the connection limit ---------------------------------------------------------------------------

TEST_F(LimitsTest, AtTheLimitTheLongestWaitingConnectionIsClosedFirstThenNewOnesGet503) {
  ServerOptions options;
  options.max_connections = 2;
  options.event_loops = 8;  // a held request holds its loop: each connection here gets a loop of its own
  Start(options);
  RawConnection oldest(Port());
  ASSERT_TRUE(oldest.Send(Get("/")));
  ASSERT_TRUE(oldest.ReadReply().has_value());
  std::this_thread::sleep_for(20ms);
  RawConnection newer(Port());
  ASSERT_TRUE(newer.Send(Get("/")));
  ASSERT_TRUE(newer.ReadReply().has_value());

  // Both wait for a request: the one that has waited longer makes room.
  RawConnection third(Port());
  ASSERT_TRUE(third.Send(Get("/hold")));
  ASSERT_TRUE(WaitForHeld(1));
  EXPECT_TRUE(oldest.PeerClosed());
  ASSERT_TRUE(counts_.WaitForClosed(1, kSlack));
  ASSERT_TRUE(newer.Send(Get("/hold")));
  ASSERT_TRUE(WaitForHeld(2));

  // None waits now: new connections are refused, and the ones being served are not disturbed. More of them at once
  // than the server lingers over: the rest get their reply without any wait.
  std::vector<std::unique_ptr<RawConnection>> refused;
  for (int i = 0; i < 40; ++i) {
    refused.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(refused.back()->Send(Get("/")));
  }
  for (auto& connection : refused) {
    auto reply = connection->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->body, "503 Service Unavailable");
    EXPECT_TRUE(connection->PeerClosed());
  }

  Release();
  for (RawConnection* held : {&third, &newer}) {
    auto answered = held->ReadReply();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->body, "served /hold");
  }
  // Both wait for their next request again, so a new connection makes room for itself.
  auto again = velk::testing::Fetch(Port(), Get("/again"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "served /again");
}

TEST_F(LimitsTest, SilentConnectionsAreTheFirstToMakeRoom) {
  ServerOptions options;
  options.max_connections = 1;
  Start(options);
  RawConnection silent(Port());
  ASSERT_TRUE(silent.Connected());
  ASSERT_TRUE(counts_.WaitForOpened(1, kSlack));
  auto reply = velk::testing::Fetch(Port(), Get("/"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "served /");
  EXPECT_TRUE(silent.PeerClosed());
}

}  // namespace
}  // namespace velk::http
