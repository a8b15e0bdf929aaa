// Graceful shutdown of the server: what happens to the listener, idle connections and requests in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "tests/support/http_client.hpp"

namespace velk::http {
namespace {

using namespace std::chrono_literals;
using velk::testing::RawConnection;

/// Holds "/slow" requests until released; answers "/fast" at once.
class Gate {
 public:
  // Counts the caller before it waits, so that WaitForWaiting(n) returning true proves that n
  // handlers have reached the gate. The wait has no time limit: only Open lets them go, and once
  // open the gate stays open for later callers.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    // The count never goes down, so it means requests that have arrived at the gate, whether or
    // not they have left it; false after 5 s.
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

/// Counts what the server reports.
struct CountingObserver : ServerObserver {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> bytes{0};
  void ConnectionOpened() override { ++opened; }
  void ConnectionClosed() override { ++closed; }
  void BytesSent(std::uint64_t n) override { bytes += n; }
};

class ServerShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.observer = &observer_;
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          if (r.path == "/slow") gate_.Pass();
          w.Write(r.path == "/slow" ? "done" : "ok");
        },
        options);
    const error::Result<void> listening = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    // Copied, so that probes can use it without asking the server while Shutdown runs on another
    // thread.
    port_ = server_->Port();
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  void TearDown() override {
    // Must come first: a handler still held in Pass has no time limit and would never return by
    // itself.
    gate_.Open();
    server_->Stop();
    serving_.join();
    EXPECT_TRUE(serve_result_.ok()) << serve_result_.error().Message();
    server_.reset();
  }

  // Shutdown runs on another thread, so the listener may still accept for a moment; up to 100
  // probes, 20 ms apart, give it about 2 s to close.
  bool ListenerRefuses() {
    for (int i = 0; i < 100; ++i) {
      RawConnection probe(port_);
      if (!probe.Connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::string RequestFor(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  CountingObserver observer_;
  Gate gate_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  // Starts as an error, so a Serve that never assigned its result fails TearDown. Read only after
  // the join, which orders it after the write.
  error::Result<void> serve_result_ = error::Error("not returned");
};

TEST_F(ServerShutdownTest, RequestInFlightFinishesWithConnectionCloseWhileIdleOnesCloseAtOnce) {
  RawConnection idle(port_);
  ASSERT_TRUE(idle.Send(RequestFor("/fast")));
  auto first = idle.ReadReply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Header("Connection"), "");  // kept alive

  RawConnection busy(port_);
  ASSERT_TRUE(busy.Send(RequestFor("/slow")));
  ASSERT_TRUE(gate_.WaitForWaiting(1));

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  EXPECT_TRUE(ListenerRefuses());
  EXPECT_TRUE(idle.PeerClosed(2s));
  // The get below still works: a wait that times out leaves the future untouched.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout) << "must wait for the request in flight";

  gate_.Open();
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed(2s));

  const ShutdownResult result = shutdown.get();
  EXPECT_EQ(result.finished, 1u);
  EXPECT_EQ(result.cut_off, 0u);
  // Probes of ListenerRefuses that were accepted count as opened too, so they must also have been
  // closed by the time Shutdown returns.
  EXPECT_EQ(observer_.opened.load(), observer_.closed.load());
  // Raw sizes take in the status line and headers, not just the bodies; probes send no request and
  // so add no bytes.
  EXPECT_EQ(observer_.bytes.load(), first->raw.size() + reply->raw.size());
}

TEST_F(ServerShutdownTest, RequestsBeyondTheGraceAreCutOff) {
  RawConnection busy(port_);
  ASSERT_TRUE(busy.Send(RequestFor("/slow")));
  ASSERT_TRUE(gate_.WaitForWaiting(1));

  const auto started = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(200ms); });
  // The stuck handler is released only once the grace has passed, as a slow database would be.
  std::this_thread::sleep_for(400ms);
  gate_.Open();
  const ShutdownResult result = shutdown.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(result.finished, 0u);
  EXPECT_EQ(result.cut_off, 1u);
  EXPECT_FALSE(busy.ReadReply().has_value()) << "the cut-off connection was shut down before its reply";
}

TEST_F(ServerShutdownTest, ShutdownWithNothingInFlightReturnsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  const ShutdownResult result = server_->Shutdown(10s);
  // Far below the 10 s grace, so a Shutdown that waits out its grace with nothing to wait for
  // fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(result.finished, 0u);
  EXPECT_EQ(result.cut_off, 0u);
  EXPECT_TRUE(ListenerRefuses());
}

}  // namespace
}  // namespace velk::http
