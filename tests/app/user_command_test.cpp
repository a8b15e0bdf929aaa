/*
 * Checks the parsing and the early exits of the user account commands. ParseUserCommand gives
 * either a UserCommand or a text in its place, and RunUserCommand turns a failed parse into a
 * usage message before it looks up settings. The status tells the two kinds of failure apart: 2
 * for bad usage, 1 for settings that are missing.
 */
#include "app/user_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::app {
namespace {

TEST(UserCommand, ReadsTheCommands) {
  auto add = ParseUserCommand({"add", "ana", "--storages", "1,3", "--role", "viewer"});
  // The part after << is evaluated only when the check fails. On success std::get<std::string>
  // would throw, as add then holds a UserCommand.
  ASSERT_TRUE(std::holds_alternative<UserCommand>(add)) << std::get<std::string>(add);
  const UserCommand& a = std::get<UserCommand>(add);
  EXPECT_EQ(a.verb, UserCommand::Verb::kAdd);
  EXPECT_EQ(a.name, "ana");
  EXPECT_EQ(a.role, accounts::Role::kViewer);
  EXPECT_EQ(a.storages, (std::vector<std::uint64_t>{1, 3}));
  auto admin = ParseUserCommand({"add", "root", "--role", "admin"});
  ASSERT_TRUE(std::holds_alternative<UserCommand>(admin));
  // Without --storages the list is absent, which is not the same as an empty list.
  EXPECT_EQ(std::get<UserCommand>(admin).storages, std::nullopt);
  EXPECT_EQ(std::get<UserCommand>(ParseUserCommand({"list"})).verb, UserCommand::Verb::kList);
  EXPECT_EQ(std::get<UserCommand>(ParseUserCommand({"passwd", "ana"})).verb, UserCommand::Verb::kPasswd);
  EXPECT_EQ(std::get<UserCommand>(ParseUserCommand({"remove", "ana"})).verb, UserCommand::Verb::kRemove);
}

// The rows show the rules for add: one --role, of a known name; storage numbers from 1 up with no
// empty part, so 1,,3 and 0 fail; no tab in the name and no name of 65 characters.
TEST(UserCommand, RefusesWhatIsNotACommandWithStatus2) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"lst"},
           {"list", "extra"},
           {"add"},
           {"add", "ana"},
           {"add", "ana", "--role"},
           {"add", "ana", "--role", "root"},
           {"add", "ana", "--role", "admin", "--role", "viewer"},
           {"add", "ana", "--role", "admin", "--storages", "1,,3"},
           {"add", "ana", "--role", "admin", "--storages", "0"},
           {"add", "ana", "--role", "admin", "--storages", "x"},
           {"add", "ana", "--role", "admin", "--password", "p"},
           {"add", "a\tb", "--role", "admin"},
           {"add", std::string(65, 'a'), "--role", "admin"},
           {"passwd"},
           {"passwd", "ana", "more"},
           {"remove"},
       }) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseUserCommand(args))) << ::testing::PrintToString(args);
    // Usage errors stop before the settings are even read.
    const CommandLineOutcome outcome = RunUserCommand(
        args, [](const char*) { return nullptr; }, -1);
    EXPECT_EQ(outcome.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(outcome.err.find("usage: velk user"), std::string::npos);
  }
}

// The command list is well formed, so the run gets past parsing and fails on the settings, as each
// lookup gives null.
TEST(UserCommand, MissingSettingsAreARuntimeFailure) {
  const CommandLineOutcome outcome = RunUserCommand(
      {"list"}, [](const char*) { return nullptr; }, -1);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("VELK_DB_HOST"), std::string::npos);
}

}  // namespace
}  // namespace velk::app
