// The real binary in operation: flags, graceful shutdown on signals, health, metrics and the service manager.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_database.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The port the binary announces in its "listening on :3000" line. The RunningService tests share
// it, so two of them cannot run at the same time on one machine.
constexpr std::uint16_t kServicePort = 3000;
// 64 * 1048576 = 67108864, the figure the download test expects in Content-Length. It has to
// exceed what the socket buffers hold, or an unread reply would finish anyway.
constexpr std::uint64_t kLargeFileBytes = 64ull << 20;

// The settings each RunningService test starts from. The token and the notification socket are
// empty here; Start replaces them for the tests that pass their own.
std::map<std::string, std::string> DatabaseEnv() {
  const TestServer& server = TestDatabase();
  return {{"VELK_DB_HOST", server.host}, {"VELK_DB_PORT", std::to_string(server.port)},
          {"VELK_DB_USER", server.user}, {"VELK_DB_PASSWORD", server.password},
          {"VELK_API_TOKEN", ""},        {"NOTIFY_SOCKET", ""}};
}

// One command line and all it may print. An empty pattern demands that the stream stays empty.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out_pattern;  // the whole standard output
  const char* err_pattern;  // the whole standard error
};

class Flags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flags, PrintAndExitWithoutServing) {
  const FlagCase& c = GetParam();
  // Without settings: a flag must answer before any setting is read.
  ChildProcess velk(VELK_BINARY, {{"VELK_DB_HOST", ""}, {"VELK_DB_USER", ""}, {"VELK_DB_PASSWORD", ""}}, c.args);
  // An empty result means the process is still running after the limit, which is how a flag that
  // went on to serve would show.
  auto status = velk.WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.status);
  // MatchesRegex must match the full text, not a part of it. The error patterns use [^\n]* before
  // a final \n, so a second line on standard error fails the case.
  EXPECT_THAT(velk.Stdout(), MatchesRegex(c.out_pattern));
  EXPECT_THAT(velk.Stderr(), MatchesRegex(c.err_pattern));
}

INSTANTIATE_TEST_SUITE_P(
    Binary, Flags,
    ::testing::Values(FlagCase{"version", {"--version"}, 0, "velk [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
                      FlagCase{"help", {"--help"}, 0, "Usage: velk .*VELK_SHUTDOWN_GRACE .*", ""},
                      FlagCase{
                          "unknown", {"--listen=:80"}, 2, "", "velk: unexpected argument \"--listen=:80\"[^\n]*\n"},
                      FlagCase{"two", {"--help", "--version"}, 2, "", "velk: [^\n]*\"--version\"[^\n]*\n"}),
    [](const auto& p) { return std::string(p.param.name); });

/// A datagram socket in the role of the service manager's notification socket.
class NotifySocket {
 public:
  // Create this before the binary starts: the socket has to be bound by the time the service sends
  // its first message. The unlink clears a file left by an earlier run, since bind refuses a path
  // that exists.
  NotifySocket() {
    path_ = (std::filesystem::temp_directory_path() / ("velk-notify-" + std::to_string(::getpid()))).string();
    ::unlink(path_.c_str());
    // Datagrams keep their boundaries, so one recv returns one whole notification and two quick
    // messages cannot run together. SOCK_CLOEXEC keeps the descriptor out of the binary under
    // test.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  /// The next message, or "" when none came within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Pass a limit
    // above zero, because a zero SO_RCVTIMEO means no timeout at all.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout makes recv return -1, which becomes "" just like an empty datagram.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

/// The binary on port 3000 with a 64 MiB file in its catalogue (file 1).
class RunningService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before root_ is set and the test body does not run, but TearDown
    // still does.
    if (PortTaken(kServicePort)) GTEST_SKIP() << "port 3000 is in use by another program; these tests need it free";
    root_ = std::filesystem::temp_directory_path() / ("velk-ops-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    const int fd = ::open((root_ / "large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing any data: the file reads as 64 MiB of zero bytes and costs
    // almost no time or disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLargeFileBytes)), 0);
    ::close(fd);
  }
  void TearDown() override {
    // Lets go of the process before deleting the directory it serves from.
    velk_.reset();
    // After a skipped SetUp root_ is empty and there is nothing to remove.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Brings the service up in three steps: wait for its log line, wait until the port is taken,
  // then fill the catalogue. Entries in `extra` win over those of DatabaseEnv.
  void Start(std::map<std::string, std::string> extra = {}) {
    auto env = DatabaseEnv();
    for (auto& [name, value] : extra) env[name] = value;
    velk_ = std::make_unique<ChildProcess>(VELK_BINARY, env);
    ASSERT_TRUE(velk_->WaitForOutput("[velk] listening on :3000\n", false, 30s)) << velk_->Stderr();
    bool up = false;
    // Polls up to 100 times, 50 ms apart, so it gives up after about 5 s.
    for (int i = 0; i < 100 && !(up = PortTaken(kServicePort)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(up);
    // Both tables are emptied first so that id 1 is free whatever an earlier test left behind.
    RunAsRoot(
        "DELETE FROM velk.files; DELETE FROM velk.storages;"
        "INSERT INTO velk.storages (id, absolute_path) VALUES (1, '" +
        root_.string() +
        "/');"
        "INSERT INTO velk.files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'large.bin', 2);");
  }

  /// Asks for the large file and leaves it unread, so that its reply is in progress until read.
  std::unique_ptr<RawConnection> StartDownload() {
    auto download = std::make_unique<RawConnection>(kServicePort);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the connection.
    EXPECT_TRUE(download->Send(Get("/api/v1/files/1/file")));
    std::this_thread::sleep_for(300ms);  // the socket buffers fill; the rest waits for the reader
    return download;
  }

  // kill returns once the signal is sent, not once it is handled, so callers wait or poll before
  // they look at its effect.
  void Signal(int signal) { ASSERT_EQ(::kill(velk_->Pid(), signal), 0); }

  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> velk_;
};

TEST_F(RunningService, DownloadInProgressAtSigtermCompletesWholeThenExitZero) {
  Start();
  auto download = StartDownload();
  Signal(SIGTERM);
  // Gives the process time to act on the signal before the port is probed.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(PortTaken(kServicePort)) << "the listening socket must be closed at once";

  std::string head;
  // Nothing was read before this point, so the reply was still under way when the signal came. The
  // first 4096 bytes are kept to find the head; the return value counts all bytes received.
  const std::uint64_t received = download->Drain(head, 4096, 60s);
  const auto end_of_head = head.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << head.substr(0, 200);
  EXPECT_THAT(head.substr(0, end_of_head), HasSubstr("Content-Length: 67108864"));
  // The 4 is the blank line that ends the head: with a head of 200 bytes the total is 200 + 4 +
  // 67108864 = 67109068.
  EXPECT_EQ(received, end_of_head + 4 + kLargeFileBytes);

  auto status = velk_->WaitForExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(velk_->Stderr(), HasSubstr("shutdown: 1 requests finished, 0 cut off\n"));
}

// The download is left unread for the whole test, so it cannot finish within the grace of 1 s.
// Being cut off still counts as an orderly stop, with exit status 0.
TEST_F(RunningService, RequestsBeyondTheGraceAreCutOff) {
  Start({{"VELK_SHUTDOWN_GRACE", "1"}});
  auto download = StartDownload();
  // Taken before the signal goes out, so the measured time cannot come out shorter than the grace
  // the service really gave.
  const auto signalled = std::chrono::steady_clock::now();
  Signal(SIGINT);
  auto status = velk_->WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_THAT(velk_->Stderr(), HasSubstr("shutdown: 0 requests finished, 1 cut off\n"));
}

TEST_F(RunningService, ListingWaitingOnALockedTableIsCutAtTheEndOfTheGrace) {
  Start({{"VELK_SHUTDOWN_GRACE", "1"}});
  const TestServer& server = TestDatabase();
  // Holds a write lock on the files table from a session of its own, so the listing waits for it on the server.
  constexpr std::string_view kHold = "SELECT SLEEP(20)";
  // A table lock lasts as long as the session that took it, so the client keeps its session open
  // with a sleep after LOCK TABLES.
  ChildProcess locker("/usr/bin/mariadb", {},
                      {"--no-defaults", "--protocol=socket", "--socket=" + server.socket, "-uroot", "-e",
                       "LOCK TABLES velk.files WRITE; " + std::string(kHold)});
  // True once the server shows one session whose `column` is LIKE `pattern`; bounded.
  auto shows = [](const std::string& column, const std::string& pattern) {
    const std::string query =
        "SELECT COUNT(*) FROM information_schema.processlist WHERE " + column + " LIKE '" + pattern + "'";
    // The pattern for the sleep has no wildcard and must equal the whole statement, so this query,
    // which also appears in the process list, does not count itself.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (RunAsRoot(query).starts_with("1")) return true;
    return false;
  };
  // The client runs its statements in order, so once the sleep is visible the lock before it has
  // been granted.
  ASSERT_TRUE(shows("info", std::string(kHold))) << "the lock was never taken: " << locker.Stderr();
  RawConnection listing(kServicePort);
  ASSERT_TRUE(listing.Send(Get("/api/v1/files")));
  // The signal must find the listing blocked inside the database. Sent earlier, it could arrive
  // before the request had reached the server.
  const bool waiting = shows("state", "Waiting for table%");
  ASSERT_TRUE(waiting) << "the listing never waited for the lock; the locking client said: " << locker.Stderr()
                       << "; the server runs: "
                       << RunAsRoot("SELECT db, state, info FROM information_schema.processlist");

  const auto signalled = std::chrono::steady_clock::now();
  Signal(SIGTERM);
  auto status = velk_->WaitForExit(10s);
  // Measured before the lock is released, so the cleanup does not count. The release comes before
  // the assertions, so a failing one cannot leave the table locked for later tests. For session 42
  // the statement run is KILL 42; if the session is gone, @kill is NULL and DO 0 runs instead.
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The lock goes with its session; ending the client alone would leave it until the sleep is over.
  RunAsRoot("SELECT CONCAT('KILL ', id) FROM information_schema.processlist WHERE info = '" + std::string(kHold) +
            "' INTO @kill; EXECUTE IMMEDIATE COALESCE(@kill, 'DO 0')");
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s) << "grace 1 s, then at most one more second";
  EXPECT_THAT(velk_->Stderr(), HasSubstr("shutdown: 0 requests finished, 1 cut off\n"));
  EXPECT_TRUE(listing.PeerClosed());
}

TEST_F(RunningService, SecondSignalEndsAtOnce) {
  // With a grace of 60 s, an exit within 3 s can be put down to the second signal.
  Start({{"VELK_SHUTDOWN_GRACE", "60"}});
  auto download = StartDownload();
  Signal(SIGTERM);
  // Two SIGTERMs pending at the same time merge into one, so the first needs time to be delivered.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(velk_->WaitForExit(0ms).has_value()) << "the first signal waits for the download";
  Signal(SIGTERM);
  auto status = velk_->WaitForExit(3s);
  ASSERT_TRUE(status.has_value());
  // 128 + 15 = 143, the status a shell reports for a process ended by SIGTERM.
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_THAT(velk_->Stderr(), HasSubstr("second signal"));
}

TEST_F(RunningService, HealthIsOpenAndMetricsNeedTheToken) {
  Start({{"VELK_API_TOKEN", "s3cret"}});
  auto health = Fetch(kServicePort, Get("/api/v1/health"));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(velk_->WaitForOutput("| 200 | \t ", false, 5s)) << "logged like any request";

  auto refused = Fetch(kServicePort, Get("/api/v1/metrics"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  auto metrics = Fetch(kServicePort, Get("/api/v1/metrics", "Authorization: Bearer s3cret\r\n"));
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The process is fresh, so the counters are exact: one health request and one refused metrics
  // request. The request in flight is the one that fetches this page. Entries without a newline
  // check only how a line begins.
  for (const char* line : {"velk_http_requests_total{method=\"GET\",route=\"/api/v1/health\",status=\"200\"} 1\n",
                           "velk_http_requests_total{method=\"GET\",route=\"/api/v1/metrics\",status=\"401\"} 1\n",
                           "velk_http_requests_in_flight 1\n", "velk_db_pool_connections_open ",
                           "process_resident_memory_bytes ", "process_start_time_seconds 1", "process_open_fds "})
    EXPECT_THAT(metrics->body, HasSubstr(line));
  Signal(SIGTERM);
  auto status = velk_->WaitForExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Requests answered before the signal are not counted; none was open when it came.
  EXPECT_THAT(velk_->Stderr(), HasSubstr("shutdown: 0 requests finished, 0 cut off\n"));
}

TEST_F(RunningService, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Declared ahead of Start, which needs its path and whose service may send at once. A message
  // that arrives while Start is still waiting stays queued until Next reads it.
  NotifySocket manager;
  Start({{"NOTIFY_SOCKET", manager.Path()}});
  EXPECT_EQ(manager.Next(10s), "READY=1") << velk_->Stderr();
  Signal(SIGTERM);
  EXPECT_EQ(manager.Next(10s), "STOPPING=1") << velk_->Stderr();
  auto status = velk_->WaitForExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace velk::testing
