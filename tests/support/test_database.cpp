/*
 * Gives tests access to a private MariaDB server described by small files in one directory. Its
 * details are loaded once per process, and the other functions start from them. SQL for root goes
 * through the command-line client, and creating a database builds on that. What a connection did
 * is read back from the server's general log, so it shows what the server received.
 */
#include "tests/support/test_database.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace velk::testing {
namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

TestServer LoadServer() {
  const char* dir = std::getenv("VELK_TEST_DB_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error(
        "VELK_TEST_DB_DIR is not set: run the database tests through ctest, or start a server with "
        "tests/support/mariadb.sh start DIR and set VELK_TEST_DB_DIR=DIR");
  }
  TestServer server;
  server.dir = dir;
  const std::string port = ReadFirstLine(server.dir + "/port");
  server.password = ReadFirstLine(server.dir + "/password");
  server.socket = ReadFirstLine(server.dir + "/socket");
  // The password may be empty or its file absent; only the port and the socket are required.
  if (port.empty() || server.socket.empty()) {
    throw std::runtime_error("no test MariaDB runs in " + server.dir + " (no port file): start it with " +
                             "tests/support/mariadb.sh start " + server.dir);
  }
  server.port = static_cast<std::uint16_t>(std::stoul(port));
  return server;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

const TestServer& TestDatabase() {
  // Loaded on the first call; if that throws, the next call tries again.
  static const TestServer server = LoadServer();
  return server;
}

std::string RunAsRoot(std::string_view sql) {
  const TestServer& server = TestDatabase();
  char path[] = "/tmp/velk-sql-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::size_t done = 0;
  while (done < sql.size()) {
    const ssize_t n = write(fd, sql.data() + done, sql.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  // The SQL comes from a file, so only the two paths need shell quoting. Standard error joins the
  // output so that the exception can carry the client's message.
  const std::string command = "mariadb --no-defaults --protocol=socket --socket=" + ShellQuote(server.socket) +
                              " -uroot --default-character-set=utf8mb4 -N -B < " + ShellQuote(path) + " 2>&1";
  std::string output;
  // Stays -1 when popen fails, so that case throws below as well.
  int status = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    status = pclose(pipe);
  }
  unlink(path);
  if (status != 0) throw std::runtime_error("mariadb client failed: " + output);
  return output;
}

std::string CreateScratchDatabase(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  std::string name;
  for (char c : prefix.substr(0, 24)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += plain ? c : '_';
  }
  // The counter separates calls within a process, the pid separates running processes, and the
  // salt helps when a pid is used again. With pid 812, salt 1234567 and a first call, prefix "a-b"
  // gives a_b_812_34567_1. Cutting the prefix to 24 characters keeps the name under MariaDB's
  // limit of 64.
  for (const unsigned part : {static_cast<unsigned>(getpid()), salt % 100000, ++counter}) {
    name += '_';
    name += std::to_string(part);
  }
  RunAsRoot("CREATE DATABASE `" + name + "`");
  return name;
}

std::vector<LoggedStatement> LoggedStatements(std::uint64_t connection_id) {
  std::ifstream in(TestDatabase().dir + "/general.log");
  if (!in) throw std::runtime_error("cannot read the general log in " + TestDatabase().dir);
  // Entries read "<yymmdd hh:mm:ss or nothing>\t<padded id> <command>\t<argument>"; a statement with line ends
  // goes on over the following lines.
  std::vector<LoggedStatement> out;
  bool in_ours = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    bool entry = false;
    std::uint64_t id = 0;
    std::string command;
    std::string text;
    // An entry's first tab is at 0 without a timestamp, or at 15 after a full "yymmdd hh:mm:ss";
    // 14 allows for one character less.
    if (tab != std::string::npos && (tab == 0 || tab == 15 || tab == 14)) {
      std::size_t i = tab + 1;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t digits = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i > digits && i < line.size() && line[i] == ' ') {
        id = std::stoull(line.substr(digits, i - digits));
        const std::size_t arg = line.find('\t', i + 1);
        // The command runs to the next tab, not the next space, so "Close stmt" stays whole. From
        // "12 Query", a tab and "SELECT 1" come id 12, command "Query" and text "SELECT 1".
        command = line.substr(i + 1, arg == std::string::npos ? std::string::npos : arg - i - 1);
        if (arg != std::string::npos) text = line.substr(arg + 1);
        entry = !command.empty();
      }
    }
    if (entry) {
      // Stays set until the next entry, so continuation lines follow their own statement and those
      // of other connections are dropped.
      in_ours = id == connection_id;
      if (in_ours) out.push_back({command, text});
    } else if (in_ours && !out.empty()) {
      out.back().text += "\n" + line;
    }
  }
  return out;
}

std::vector<std::string> StatementTexts(std::uint64_t connection_id) {
  std::vector<std::string> out;
  for (LoggedStatement& s : LoggedStatements(connection_id)) {
    if (s.command == "Query" || s.command == "Prepare" || s.command == "Execute") out.push_back(std::move(s.text));
  }
  return out;
}

}  // namespace velk::testing
