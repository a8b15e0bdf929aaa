/*
 * Serves the health probe from a real HTTP server with one event loop, while its database accepts
 * no conversation and the ping can only time out. One test measures that a waiting probe does not
 * hold up another route; the other sends several probes at once and counts the connections they
 * opened.
 */
#include "app/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/silent_server.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The probe and one other route served on a single event loop, against a database that never answers.
class HealthOnOneLoop : public ::testing::Test {
 protected:
  // Built from the inside out, since health_ points at the pool and the handler uses health_. The
  // server listens before the thread starts, so a test can read Port() at once.
  void SetUp() override {
    sql::Options options;
    options.host = "127.0.0.1";
    options.port = silent_.Port();
    // Longer than the 1000 ms the probe waits, so the probe's own limit is what ends the wait.
    options.timeout = 2s;
    pool_.emplace(options);
    health_.emplace(&*pool_);
    http::ServerOptions server_options;
    server_options.event_loops = 1;
    server_.emplace(
        [this](http::ResponseWriter& w, http::Request& r) {
          if (r.target == "/health") return health_->ServeHTTP(w, r);
          w.Write("other");
        },
        server_options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop comes first, or join would wait for Serve without end. The server then goes before the
  // health_ its handler uses, and health_ before the pool it points to.
  void TearDown() override {
    server_->Stop();
    serving_.join();
    server_.reset();
    health_.reset();
    pool_.reset();
  }

  testing::SilentServer silent_;
  std::optional<sql::Pool> pool_;
  std::optional<Health> health_;
  std::optional<http::Server> server_;
  std::thread serving_;
};

TEST_F(HealthOnOneLoop, WaitingProbeLeavesTheLoopToOtherRoutes) {
  // Written by the probing thread and read only after join, so no lock is needed.
  std::optional<testing::Reply> probe;
  auto probe_took = Clock::duration::zero();
  std::thread probing([&] {
    const auto started = Clock::now();
    probe = testing::Fetch(server_->Port(), testing::Get("/health"));
    probe_took = Clock::now() - started;
  });
  std::this_thread::sleep_for(200ms);  // the probe waits for its ping by now

  const auto started = Clock::now();
  auto other = testing::Fetch(server_->Port(), testing::Get("/other"));
  const auto other_took = Clock::now() - started;
  probing.join();

  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "other");
  // The probe has about 800 ms left when this request starts, so a blocked loop would clearly
  // exceed 300 ms.
  EXPECT_LT(other_took, 300ms) << "the other route waited for the probe";
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->status, 503);
  EXPECT_EQ(probe->body, "{\"status\":\"database unavailable: no answer within 1000 ms\"}\n");
  EXPECT_GE(probe_took, 900ms);
  EXPECT_LT(probe_took, 1800ms);
}

TEST_F(HealthOnOneLoop, ProbesAskedTogetherShareOnePing) {
  constexpr int kProbes = 4;
  // Sized up front: each thread writes its own element, and no reference moves.
  std::vector<std::optional<testing::Reply>> replies(kProbes);
  std::vector<std::thread> probing;
  for (auto& reply : replies)
    probing.emplace_back([&reply, this] { reply = testing::Fetch(server_->Port(), testing::Get("/health")); });
  for (std::thread& t : probing) t.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
  }
  // One ping at a time: a database that hangs costs one connection, not one per probe.
  EXPECT_EQ(pool_->OpenCount(), 1u);
}

}  // namespace
}  // namespace velk::app
