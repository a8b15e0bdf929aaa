// Time limits on the database through the whole front door: a statement that waits too long, and the end of a
// shutdown's grace while a request waits on the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/sql/connection.hpp"
#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DatabaseTime : public ServiceFixture {
 protected:
  void SetUp() override {}  // each test starts the service with its own limit

  void StartWithTimeout(std::chrono::seconds timeout) {
    app::Settings settings;
    settings.db_timeout = timeout;
    Start(settings);
    Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '/srv/'); "
        "INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'a.txt', 1);");
  }

  /// Takes a write lock on the files table from a connection of the test's own, so that every read of it waits.
  void LockFiles() {
    const TestServer& server = TestDatabase();
    sql::Options options;
    options.host = server.host;
    options.port = server.port;
    options.user = server.user;
    options.password = server.password;
    options.database = database_name_;
    ASSERT_FALSE(sql::Connection::Open(options, locker_));
    sql::ResultSet ignored;
    const sql::DbError err = locker_.Query("LOCK TABLES files WRITE", ignored);
    ASSERT_FALSE(err) << err.Message();
  }
  void UnlockFiles() {
    sql::ResultSet ignored;
    const sql::DbError err = locker_.Query("UNLOCK TABLES", ignored);
    ASSERT_FALSE(err) << err.Message();
  }

  /// Waits (bounded) until a statement of the service waits for the lock on the server.
  bool ServiceWaitsForTheLock() {
    const std::string query = "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + database_name_ +
                              "' AND state LIKE 'Waiting for table%'";
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (RunAsRoot(query).starts_with("1")) return true;
    return false;
  }

  sql::Connection locker_;
};

TEST_F(DatabaseTime, ListingPastTheLimitAnswers503AndTheNextRequestSucceeds) {
  StartWithTimeout(1s);
  ASSERT_EQ(GetPath("/api/v1/files")->status, 200);
  const std::size_t open_before = database_->Pool().OpenCount();
  LockFiles();

  const auto started = Clock::now();
  auto blocked = GetPath("/api/v1/files");
  const auto took = Clock::now() - started;
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->status, 503);
  EXPECT_EQ(blocked->body, "{\"status\":\"database did not answer within 1 s\"}\n");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // The connection that waited is closed, not put back for the next request to read its late answer.
  EXPECT_EQ(database_->Pool().OpenCount(), open_before - 1);

  auto metrics = GetPath("/api/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("velk_db_errors_total{kind=\"timeout\"} 1\n"));
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("velk_db_errors_total{kind=\"server\"} 0\n"));

  UnlockFiles();
  auto after = GetPath("/api/v1/files");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_THAT(after->body, ::testing::HasSubstr("\"RelativePath\": \"a.txt\""));
}

TEST_F(DatabaseTime, EndOfTheGraceCutsARequestWaitingOnTheDatabase) {
  StartWithTimeout(60s);
  LockFiles();
  std::optional<Reply> reply;
  std::thread listing([&] { reply = GetPath("/api/v1/files"); });
  ASSERT_TRUE(ServiceWaitsForTheLock());

  const auto started = Clock::now();
  const http::ShutdownResult result = http_->Shutdown(1s, [this] { database_->Pool().Cut(); });
  const auto took = Clock::now() - started;
  listing.join();
  EXPECT_EQ(result.finished, 0u);
  EXPECT_EQ(result.cut_off, 1u);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s) << "the cut must end the wait within a second of the grace";
  EXPECT_FALSE(reply.has_value()) << "no reply can go out on a connection that was cut";
  UnlockFiles();
}

}  // namespace
}  // namespace velk::testing
