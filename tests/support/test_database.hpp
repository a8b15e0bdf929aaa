#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

/// The private MariaDB server of a test run (tests/support/mariadb.sh), found through VELK_TEST_DB_DIR.
struct TestServer {
  std::string dir;                 ///< the server's directory
  std::string host = "127.0.0.1";  ///< TCP address
  std::uint16_t port = 0;          ///< TCP port
  std::string user = "velk";       ///< user with every privilege, mysql_native_password
  std::string password;            ///< that user's password
  std::string socket;              ///< Unix socket, for the root client
};

/// The private server; throws std::runtime_error with a clear message when VELK_TEST_DB_DIR is unset or the server
/// there does not run.
const TestServer& TestDatabase();

/// Creates a new, empty database whose name starts with `prefix` and is unique across processes; returns its name.
std::string CreateScratchDatabase(std::string_view prefix);

/// Runs SQL as root through the mariadb client over the socket; returns its output (tab-separated, no column names).
/// Throws std::runtime_error with the client's message when it fails.
std::string RunAsRoot(std::string_view sql);

/// One entry of the server's general log.
struct LoggedStatement {
  std::string command;  ///< "Connect", "Query", "Prepare", "Execute", "Close stmt", "Quit", ...
  std::string text;     ///< the statement: as prepared (with "?") for Prepare, with the values filled in for Execute
};

/// The general-log entries of one server connection (its CONNECTION_ID()), in order.
std::vector<LoggedStatement> LoggedStatements(std::uint64_t connection_id);

/// The texts of the Query, Prepare and Execute entries of one server connection, in order.
std::vector<std::string> StatementTexts(std::uint64_t connection_id);

}  // namespace velk::testing
