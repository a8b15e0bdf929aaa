/*
 * Tests the orderly stop of an HTTP server over real loopback connections: idle ones close at
 * once, requests in flight may finish within a grace period, and later ones are cut off or
 * refused. SetUp runs Serve on a second thread, and a handler that waits on an atomic flag lets a
 * test decide when a request ends. Tests that hold requests wait for the count of started ones
 * before calling Shutdown, so that these are surely in flight. TearDown raises the flag before it
 * stops the server and collects the result of Serve.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "tests/support/http_client.hpp"

namespace velk::http {
namespace {

using namespace std::chrono_literals;
using velk::testing::Get;
using velk::testing::RawConnection;

/// A server whose "/slow" requests wait until the test lets them go (or `slow_for` passes).
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) {
      if (r.path == "/slow") {
        ++slow_started_;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!release_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      }
      w.Write("done " + r.path);
    });
    const error::Result<void> listening = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    // Raised before Stop, so that a handler still in its loop leaves at its next check, about 1 ms
    // later, and not at its 5 s limit.
    release_ = true;
    server_->Stop();
    const error::Result<void> served = serving_.get();
    EXPECT_TRUE(served.ok()) << served.error().Message();
  }
  void WaitForSlow(int count) {
    for (int i = 0; i < 5000 && slow_started_ < count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slow_started_.load(), count);
  }

  std::unique_ptr<Server> server_;
  std::future<error::Result<void>> serving_;
  std::atomic<int> slow_started_{0};
  std::atomic<bool> release_{false};
};

TEST_F(ShutdownTest, FinishesRequestsInFlightWithCloseAndClosesIdleConnections) {
  RawConnection idle(server_->Port());
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.ReadReply().has_value());
  RawConnection busy(server_->Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  WaitForSlow(1);

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  EXPECT_TRUE(idle.PeerClosed());
  // Serve is expected to return while the slow request is still held; wait_for leaves the future
  // intact for TearDown to get.
  EXPECT_EQ(serving_.wait_for(2s), std::future_status::ready);
  release_ = true;
  const ShutdownResult result = shutdown.get();
  EXPECT_EQ(result.finished, 1u);
  EXPECT_EQ(result.cut_off, 0u);
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "done /slow");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
}

TEST_F(ShutdownTest, CutsOffWhatOutlastsTheGracePeriod) {
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawConnection>(server_->Port()));
    ASSERT_TRUE(busy.back()->Send(Get("/slow")));
  }
  WaitForSlow(2);
  const auto started = std::chrono::steady_clock::now();
  const ShutdownResult result = server_->Shutdown(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(result.finished, 0u);
  EXPECT_EQ(result.cut_off, 2u);
  for (auto& connection : busy) EXPECT_TRUE(connection->PeerClosed());
}

TEST_F(ShutdownTest, RefusesNewConnections) {
  server_->Shutdown(1s);
  RawConnection late(server_->Port());
  // A refusal may show at any step, in connecting, sending or reading, so one failed step is
  // enough.
  EXPECT_FALSE(late.Connected() && late.Send(Get("/")) && late.ReadReply().has_value());
}

}  // namespace
}  // namespace velk::http
