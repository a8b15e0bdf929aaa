/*
 * Checks how the program's arguments turn into an outcome. ReadCommandLine gives back nothing when
 * the program should go on and serve, and otherwise a status with the text for out and err. Help
 * must answer with status 0 and leave err empty; a bad argument must answer with status 2 and
 * leave out empty. The refused argument lists share one parameterised check, fed by the table at
 * the end.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::app {
namespace {

TEST(CommandLine, NoArgumentServes) { EXPECT_FALSE(ReadCommandLine({}).has_value()); }

TEST(CommandLine, HelpListsEverySetting) {
  auto outcome = ReadCommandLine({"--help"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 0);
  EXPECT_EQ(outcome->err, "");
  for (const char* name : {"VELK_DB_HOST",
                           "VELK_DB_USER",
                           "VELK_DB_PASSWORD",
                           "VELK_DB_PORT",
                           "VELK_DB_MAX_OPEN",
                           "VELK_FRONTEND_ORIGIN",
                           "VELK_API_TOKEN",
                           "VELK_SHUTDOWN_GRACE",
                           "VELK_STORAGE_ROOTS",
                           "VELK_SCAN_MAX",
                           "VELK_HEADER_TIMEOUT",
                           "VELK_BODY_TIMEOUT",
                           "VELK_IDLE_TIMEOUT",
                           "VELK_WRITE_TIMEOUT",
                           "VELK_MAX_CONNECTIONS",
                           "VELK_DB_TIMEOUT",
                           "VELK_IDEMPOTENCY_KEY_LIFETIME",
                           "VELK_AUTH",
                           "VELK_COOKIE_SECURE",
                           "VELK_TRUSTED_PROXIES",
                           "VELK_SESSION_IDLE_DAYS",
                           "VELK_CACHE_DIR",
                           "VELK_CACHE_MAX_MB",
                           "VELK_MEDIA_WORKERS",
                           "VELK_WATCH",
                           "VELK_RESCAN_INTERVAL"})
    EXPECT_NE(outcome->out.find(name), std::string::npos) << name;
}

// One refused argument list. name becomes part of the test's name, so it may hold only letters,
// digits and underscores; named is the quoted argument the message must show.
struct BadArguments {
  const char* name;
  std::vector<std::string> args;
  const char* named;
};

class CommandLineErrors : public ::testing::TestWithParam<BadArguments> {};

TEST_P(CommandLineErrors, AreOneLineAndStatusTwo) {
  auto outcome = ReadCommandLine(GetParam().args);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 2);
  EXPECT_EQ(outcome->out, "");
  EXPECT_NE(outcome->err.find(GetParam().named), std::string::npos) << outcome->err;
  // The first newline must be the last character, so the text is exactly one line. An empty text
  // would pass too, as npos equals 0 - 1 in std::size_t, but the search for named above fails on
  // it.
  EXPECT_EQ(outcome->err.find('\n'), outcome->err.size() - 1) << outcome->err;
}

// In flag_then_extra the message names what follows --version, not the flag. A newline inside an
// argument comes back as the four characters \x0a, or the message would break into two lines.
INSTANTIATE_TEST_SUITE_P(App, CommandLineErrors,
                         ::testing::Values(BadArguments{"unknown_flag", {"--port=80"}, "\"--port=80\""},
                                           BadArguments{"flag_then_extra", {"--version", "x"}, "\"x\""},
                                           BadArguments{"plain_word", {"serve"}, "\"serve\""},
                                           BadArguments{"newline_escaped", {"a\nb"}, "\"a\\x0ab\""}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velk::app
