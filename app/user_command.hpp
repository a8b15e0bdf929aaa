#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accounts/user.hpp"
#include "app/command_line.hpp"
#include "app/settings.hpp"

namespace velk::app {

/// One "velk user …" command as read from the arguments.
struct UserCommand {
  enum class Verb { kAdd, kList, kPasswd, kRemove };
  Verb verb = Verb::kList;
  std::string name;
  accounts::Role role = accounts::Role::kViewer;
  std::optional<std::vector<std::uint64_t>> storages;  ///< nullopt: every storage
};

/// Reads the arguments after "user"; the usage error's text when they are not a command.
std::variant<UserCommand, std::string> ParseUserCommand(const std::vector<std::string>& args);

/// Runs "velk user …" (`args` after "user") with the service's settings from `env`, on the database
/// `database_name`; a password is read from `in_fd` (without echo on a terminal). Exit status 0, 1 for a failure,
/// 2 for a usage error.
CommandLineOutcome RunUserCommand(const std::vector<std::string>& args, const Environment& env, int in_fd,
                                  const std::string& database_name = "velk");

}  // namespace velk::app
