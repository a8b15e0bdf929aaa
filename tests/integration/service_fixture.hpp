#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/database.hpp"
#include "app/service.hpp"
#include "platform/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_database.hpp"

namespace velk::testing {

/// The whole service on an ephemeral loopback port, against a fresh database of the private server.
/// A request with a body (Content-Length always sent) and extra header lines, each ending in "\r\n".
inline std::string Call(std::string_view method, std::string_view target, std::string_view body = "",
                        std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(headers) +
         "\r\n" + std::string(body);
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start(app::Settings{}); }
  void TearDown() override { StopService(); }

  /// Starts the service with these settings (the database ones are filled in); `db_port`, when given, is where it
  /// reaches the database instead of the server's own port (a proxy in front of it).
  void Start(app::Settings settings, std::optional<std::uint16_t> db_port = std::nullopt) {
    const TestServer& server = TestDatabase();
    database_name_ = CreateScratchDatabase("svc");
    settings.db_host = server.host;
    settings.db_port = db_port.value_or(server.port);
    settings.db_user = server.user;
    settings.db_password = server.password;
    // A watcher's own syncs would race the scans these tests make and count; the watch tests turn it on.
    settings.watch = settings.watch && watch_storages_;
    auto connected = app::connectDB(server.host, settings, database_name_);
    ASSERT_TRUE(connected.ok()) << connected.error().Message();
    database_ = std::move(connected.value());
    auto made = app::Service::Make(settings, &database_->Mapper(), &database_->Pool(), decoder_);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    service_ = std::move(made.value());
    http_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { service_->ServeHTTP(w, r); });
    const error::Result<void> listening = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    serving_ = std::thread([this] { served_ = http_->Serve(); });
  }

  void StopService() {
    if (http_) http_->Stop();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_.ok()) << served_.error().Message();
    http_.reset();
    service_.reset();
    database_.reset();
  }

  std::uint16_t Port() const { return http_->Port(); }
  std::optional<Reply> Request(std::string_view raw, bool head = false) { return Fetch(Port(), raw, head); }
  std::optional<Reply> GetPath(std::string_view target, std::string_view headers = "") {
    return Fetch(Port(), Get(target, headers));
  }
  /// Sends one request and fails the test when no reply came.
  Reply Send(std::string_view method, std::string_view target, std::string_view body = "",
             std::string_view headers = "") {
    auto reply = Request(Call(method, target, body, headers));
    if (!reply) {
      ADD_FAILURE() << "no reply to " << method << " " << target;
      return {};
    }
    return *reply;
  }
  /// Runs SQL as root inside this test's database.
  std::string Sql(const std::string& statement) { return RunAsRoot("USE `" + database_name_ + "`; " + statement); }

  bool watch_storages_ = false;  ///< leave VELK_WATCH as the settings say
  std::string database_name_;
  media::Decoder* decoder_ = nullptr;  ///< handed to the service by Start
  std::unique_ptr<app::Database> database_;
  std::unique_ptr<app::Service> service_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  error::Result<void> served_;
};

}  // namespace velk::testing
