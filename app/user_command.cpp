/*
 * Turns the words after "velk user" into one query or change on the stored users and reports it as
 * a CommandLineOutcome. Arguments, settings and the password are checked before a database
 * connection is opened, so a typing mistake there leaves the stored users alone. Then the user
 * store is migrated and the verb decides between listing, adding, and the pair of passwd and
 * remove, which share one look-up by name. Helpers hand back either a value or the reason for
 * failure, and RunUserCommand returns at the first failure it meets: status 2 for bad arguments, 1
 * for the rest.
 */
#include "app/user_command.hpp"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "accounts/password_hash.hpp"
#include "accounts/session_store.hpp"
#include "accounts/user_name.hpp"
#include "accounts/user_store.hpp"
#include "app/database.hpp"
#include "platform/sql/pool.hpp"

namespace velk::app {

namespace {

constexpr std::string_view kUsage =
    "usage: velk user add NAME --role admin|viewer [--storages 1,3] | list | passwd NAME | remove NAME\n";

CommandLineOutcome Usage(const std::string& why) { return {"", "velk user: " + why + "\n" + std::string(kUsage), 2}; }
CommandLineOutcome Failure(const std::string& why) { return {"", "velk user: " + why + "\n", 1}; }

// Each item between commas must be a whole decimal number from 1 to 4294967295, or the entire list
// is refused. "1,3" gives {1, 3}; "1,,3", "1," and an empty text fail because from_chars finds no
// digit in the empty item. Repeated IDs are kept.
std::optional<std::vector<std::uint64_t>> ParseIDs(std::string_view text) {
  std::vector<std::uint64_t> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    // from_chars stops at the first character that is not a digit, so comparing `end` is what
    // refuses "3x".
    if (ec != std::errc() || end != item.data() + item.size() || id == 0 || id > 4294967295u) return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

// One line from `fd`, without its line end; at most the password bound plus one byte is kept.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    // Reading byte by byte consumes nothing after the newline, so the next call on the same
    // descriptor starts at the following line.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    // Bytes past the limit are read and dropped. The one extra byte lets ReadPassword notice a
    // password that is too long instead of taking a shortened one.
    if (line.size() <= accounts::kMaxPasswordBytes) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password from `fd`: asked for twice without echo on a terminal, the first line of a pipe otherwise.
std::variant<std::string, CommandLineOutcome> ReadPassword(int fd) {
  const bool terminal = ::isatty(fd) == 1;
  std::optional<std::string> first;
  std::optional<std::string> second;
  if (terminal) {
    termios saved{};
    ::tcgetattr(fd, &saved);
    termios quiet = saved;
    // Only echo goes off; the other modes stay as they were found, and `saved` restores them after
    // both prompts.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    ::write(STDERR_FILENO, "Password: ", 10);
    first = ReadLine(fd);
    ::write(STDERR_FILENO, "\nAgain: ", 8);
    second = ReadLine(fd);
    ::write(STDERR_FILENO, "\n", 1);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
  } else {
    first = ReadLine(fd);
    // A pipe is not asked to repeat the password, so the copy makes the comparison below hold.
    second = first;
  }
  // A read error and an empty line end alike here; this check has to come before `first` is
  // dereferenced.
  if (!first || first->empty()) return Failure("no password given on standard input");
  if (first->size() > accounts::kMaxPasswordBytes) return Failure("the password is longer than 4096 bytes");
  if (*first != *second) return Failure("the passwords differ");
  return std::move(*first);
}

}  // namespace

std::variant<UserCommand, std::string> ParseUserCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::string("missing command");
  UserCommand command;
  const std::string& verb = args[0];
  if (verb == "list") {
    if (args.size() != 1) return std::string("list takes no arguments");
    command.verb = UserCommand::Verb::kList;
    return command;
  }
  if (verb != "add" && verb != "passwd" && verb != "remove") return "unknown command \"" + verb + "\"";
  if (args.size() < 2) return verb + " needs a NAME";
  command.name = args[1];
  if (const auto why = accounts::WhyNotUserName(command.name)) return "NAME " + *why;
  if (verb != "add") {
    if (args.size() != 2) return verb + " takes only a NAME";
    command.verb = verb == "passwd" ? UserCommand::Verb::kPasswd : UserCommand::Verb::kRemove;
    return command;
  }
  command.verb = UserCommand::Verb::kAdd;
  bool role_given = false;
  // Options come as pairs of name and value from index 2 on, so "add ann --role" stops with
  // "--role needs a value".
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return args[i] + " needs a value";
    const std::string& value = args[i + 1];
    // A second --role or --storages fails its test and ends as an unexpected argument instead of
    // replacing the first value.
    if (args[i] == "--role" && !role_given) {
      const auto role = accounts::ParseRole(value);
      if (!role) return std::string("--role is admin or viewer");
      command.role = *role;
      role_given = true;
    } else if (args[i] == "--storages" && !command.storages) {
      // Leaving the option out keeps nullopt, which stands for every storage. An empty value is an
      // error, so it cannot be used to grant none.
      command.storages = ParseIDs(value);
      if (!command.storages) return std::string("--storages is a ,-separated list of storage IDs");
    } else {
      return "unexpected argument \"" + args[i] + "\"";
    }
  }
  if (!role_given) return std::string("add needs --role admin|viewer");
  return command;
}

CommandLineOutcome RunUserCommand(const std::vector<std::string>& args, const Environment& env, int in_fd,
                                  const std::string& database_name) {
  auto parsed = ParseUserCommand(args);
  if (const std::string* why = std::get_if<std::string>(&parsed)) return Usage(*why);
  const UserCommand& command = std::get<UserCommand>(parsed);
  const auto read = ReadSettings(env);
  if (!read) return Failure(std::string(read.error().Message()));
  const Settings& settings = read.value();

  std::string password;
  // The password is read before the name is looked up, so passwd prompts even for a name that
  // turns out not to exist.
  if (command.verb == UserCommand::Verb::kAdd || command.verb == UserCommand::Verb::kPasswd) {
    auto given = ReadPassword(in_fd);
    if (auto* failed = std::get_if<CommandLineOutcome>(&given)) return *failed;
    password = std::move(std::get<std::string>(given));
  }

  const auto resolved = ResolveHost(settings.db_host);
  if (!resolved || resolved->empty()) return Failure("cannot resolve the database host " + settings.db_host);
  sql::PoolOptions limits;
  limits.max_open = 2;
  Database database(ConnectionOptions(resolved->front(), settings, database_name), limits);
  if (sql::DbError failed = sql::OpenAndPing(database.Pool()))
    return Failure("database: " + std::string(failed.Message()));
  accounts::UserStore users(database.Pool());
  accounts::SessionStore sessions(database.Pool(), settings.session_idle);
  if (auto migrated = users.Migrate(); !migrated) return Failure(std::string(migrated.error().Message()));

  if (command.verb == UserCommand::Verb::kList) {
    auto listed = users.List();
    if (!listed) return Failure(std::string(listed.error().Message()));
    std::string out;
    for (const accounts::User& user : listed.value()) {
      const auto storages = accounts::StoragesText(user.storages);
      out += std::to_string(user.id) + "\t" + user.name + "\t" + std::string(accounts::RoleName(user.role)) + "\t" +
             (storages ? (storages->empty() ? "none" : *storages) : "all") + "\n";
    }
    return {out, "", 0};
  }
  if (command.verb == UserCommand::Verb::kAdd) {
    accounts::User user;
    user.name = command.name;
    user.role = command.role;
    user.storages = command.storages;
    const auto hash = accounts::HashPassword(password);
    if (!hash) return Failure("the password could not be hashed");
    user.password_hash = *hash;
    if (sql::DbError failed = users.Add(user)) {
      // The name is not looked up beforehand: a clash shows as the duplicate key error of Add
      // itself, which leaves no gap between a check and the insert.
      if (failed.number == accounts::kDuplicateKey) return Failure("a user named \"" + command.name + "\" exists");
      return Failure(std::string(failed.Message()));
    }
    return {"added user " + std::to_string(user.id) + "\n", "", 0};
  }
  auto found = users.FindByName(command.name);
  if (!found) return Failure(std::string(found.error().Message()));
  if (!found.value()) return Failure("no user named \"" + command.name + "\"");
  accounts::User user = std::move(*found.value());
  if (command.verb == UserCommand::Verb::kRemove) {
    if (auto removed = users.Remove(user.id); !removed) return Failure(std::string(removed.error().Message()));
    return {"removed user " + std::to_string(user.id) + "\n", "", 0};
  }
  const auto hash = accounts::HashPassword(password);
  if (!hash) return Failure("the password could not be hashed");
  // The record found above is written back with only its hash replaced, so role and storages keep
  // their values.
  user.password_hash = *hash;
  if (sql::DbError failed = users.Update(user)) return Failure(std::string(failed.Message()));
  // Sessions end after the new hash is stored; the other way round, a login with the old password
  // between the two steps would survive. If this step fails, the new password is already in place
  // although the status is 1.
  if (auto ended = sessions.EndAllOf(user.id); !ended) return Failure(std::string(ended.error().Message()));
  return {"changed the password of user " + std::to_string(user.id) + "; its sessions ended\n", "", 0};
}

}  // namespace velk::app
