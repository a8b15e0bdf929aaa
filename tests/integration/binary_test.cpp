// The real binary: start-up failures and their exit statuses, and the reply on port 3000.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/case_name.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_database.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// DatabaseEnv passes no port for the service, so each child started here contends for this one.
constexpr std::uint16_t kServicePort = 3000;

// Settings with which the binary reaches the test database. The empty token counts as unset: the
// running binary is expected to log "VELK_API_TOKEN is not set".
std::map<std::string, std::string> DatabaseEnv() {
  const TestServer& server = TestDatabase();
  return {{"VELK_DB_HOST", server.host},
          {"VELK_DB_PORT", std::to_string(server.port)},
          {"VELK_DB_USER", server.user},
          {"VELK_DB_PASSWORD", server.password},
          {"VELK_API_TOKEN", ""}};
}

// A port on loopback that nothing listens on (bound, read, closed).
std::uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0 and bind lets the kernel pick a free port; getsockname then reads
  // back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct StartupFailure {
  const char* name;
  std::map<std::string, std::string> env;  // applied over the working database settings
  const char* stderr_text;

  friend std::ostream& operator<<(std::ostream& os, const StartupFailure& c) { return os << c.name; }
};

class StartupFailures : public ::testing::TestWithParam<StartupFailure> {};

// Runs the binary with one setting spoilt and expects it to end by itself, name the reason on
// stderr and never reach the listening stage.
TEST_P(StartupFailures, LogTheReasonAndExitWithStatusOne) {
  auto env = DatabaseEnv();
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  // The table of cases is built before a port can be picked, so "unused" is a marker replaced here
  // by a real number.
  if (env["VELK_DB_PORT"] == "unused") env["VELK_DB_PORT"] = std::to_string(UnusedPort());
  // Taken before the child starts: if another program already holds the port, a taken port
  // afterwards would say nothing about the child.
  const bool port_was_free = !PortTaken(kServicePort);
  ChildProcess velk(VELK_BINARY, env);
  auto status = velk.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << velk.Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(velk.Stderr(), HasSubstr(GetParam().stderr_text));
  EXPECT_THAT(velk.Stderr(), Not(HasSubstr("Apparently connected")));
  EXPECT_THAT(velk.Stdout(), Not(HasSubstr("listening on")));
  if (port_was_free) {
    EXPECT_FALSE(PortTaken(kServicePort));
  }
}

// An empty value stands for a missing one in the first two cases. The last three get as far as
// resolving, reaching or logging in to the database.
INSTANTIATE_TEST_SUITE_P(
    Binary, StartupFailures,
    ::testing::Values(
        StartupFailure{"missing_host", {{"VELK_DB_HOST", ""}}, "VELK_DB_HOST"},
        StartupFailure{"missing_user", {{"VELK_DB_USER", ""}}, "VELK_DB_USER"},
        StartupFailure{"unresolvable_host", {{"VELK_DB_HOST", "no-such-host.invalid"}}, "Failed to get DB host:  "},
        StartupFailure{"refused_port", {{"VELK_DB_PORT", "unused"}}, "Can't connect to server on '127.0.0.1'"},
        StartupFailure{"wrong_password", {{"VELK_DB_PASSWORD", "not-the-password"}}, "Error 1045: "}),
    velk::testing::CaseName());

class RunningBinary : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running.
  void SetUp() override {
    if (PortTaken(kServicePort)) GTEST_SKIP() << "port 3000 is in use by another program; these tests need it free";
  }
};

TEST_F(RunningBinary, ServesTheDiagnosticReplyAndRefusesATakenPort) {
  ChildProcess velk(VELK_BINARY, DatabaseEnv());
  ASSERT_TRUE(velk.WaitForOutput("[velk] listening on :3000\n", false, 30s)) << velk.Stderr();
  EXPECT_THAT(velk.Stderr(), HasSubstr("Apparently connected\n"));
  EXPECT_THAT(velk.Stderr(), HasSubstr("VELK_API_TOKEN is not set"));
  bool up = false;
  // The listening line is printed before the port is bound, as the second process below shows by
  // printing it and then failing. So the port itself is polled, with up to 100 pauses of 50 ms.
  for (int i = 0; i < 100 && !(up = PortTaken(kServicePort)); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(up);

  RawConnection connection(kServicePort);
  ASSERT_TRUE(connection.Send("GET /api/v1/test HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n"));
  const std::string raw = connection.ReadAll(5000ms);
  // regex_match must cover the whole reply, so an extra or reordered header fails; only the date
  // may vary. The length is 8 because the quotes count and the "ö" takes two bytes: 1 + 1 + 2 + 3
  // + 1.
  const std::regex expected(
      "HTTP/1\\.1 200 OK\r\nVary: Origin\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n"
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
      "Connection: close\r\n\r\n\"w\xC3\xB6rks\"");
  EXPECT_TRUE(std::regex_match(raw, expected)) << raw;
  EXPECT_TRUE(velk.WaitForOutput("| 200 | \t ", false, 5s));

  // The first process is still alive and holds the port, so this one must fail on it.
  ChildProcess second(VELK_BINARY, DatabaseEnv());
  auto status = second.WaitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second.Stdout(), ::testing::MatchesRegex("\\[velk\\] listening on :3000\n\\[velk\\] [^\n]+\n"));
  EXPECT_THAT(second.Stdout(), HasSubstr("Address already in use"));
}

TEST_F(RunningBinary, FailedMigrationEndsStartUp) {
  // A user that may read the database but not create tables in it, on an empty database.
  RunAsRoot(
      "DROP TABLE IF EXISTS velk.files, velk.storages;"
      "CREATE USER IF NOT EXISTS 'velk_reader'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING "
      "PASSWORD('reader');"
      "GRANT SELECT ON velk.* TO 'velk_reader'@'127.0.0.1';");
  // The tables were dropped above, so the migration has to create them, which this user may not
  // do. Login still works, so the failure comes after "Apparently connected", unlike in
  // StartupFailures.
  auto env = DatabaseEnv();
  env["VELK_DB_USER"] = "velk_reader";
  env["VELK_DB_PASSWORD"] = "reader";
  ChildProcess velk(VELK_BINARY, env);
  auto status = velk.WaitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(velk.Stderr(), HasSubstr("Apparently connected"));
  EXPECT_THAT(velk.Stdout(), HasSubstr("\r\n\x1b[35m(Error 1142: CREATE command denied"));
  EXPECT_THAT(velk.Stdout(), Not(HasSubstr("listening on")));
}

}  // namespace
}  // namespace velk::testing
