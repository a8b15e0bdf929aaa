/*
 * Checks how ReadSettings turns environment variables into a Settings value or an error. Its tests
 * copy the three required variables into a FakeEnvironment, change a few entries and pass on the
 * lookup function from Get. Refused input must fail with a message that holds the variable's name,
 * and accepted input must show up in the matching field with its unit applied. The last two tests
 * call the functions that work out defaults from the machine's limits, with those limits passed in
 * as plain numbers.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/io/event_loops.hpp"

namespace velk::app {
namespace {

struct FakeEnvironment {
  std::map<std::string, std::string> values;
  // The returned function captures this and hands out pointers into values, so the FakeEnvironment
  // must outlive it. An absent name gives nullptr, as getenv does, and a name set to "" gives an
  // empty string; the password test depends on that difference.
  Environment Get() const {
    return [this](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

// Serves both as the base of the environments below and as the list of names that
// EachMissingRequiredSettingIsNamed walks. A new required setting has to be added here, or the
// tests that expect success fail.
const std::map<std::string, std::string> kRequired = {
    {"VELK_DB_HOST", "db.example"}, {"VELK_DB_USER", "velk"}, {"VELK_DB_PASSWORD", "secret"}};

TEST(Settings, DefaultsApplyWhenOnlyTheRequiredAreSet) {
  FakeEnvironment env{kRequired};
  auto result = ReadSettings(env.Get());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  const auto& s = result.value();
  EXPECT_EQ(s.db_host, "db.example");
  EXPECT_EQ(s.db_port, 3306);
  EXPECT_EQ(s.db_max_open, 64u);
  EXPECT_EQ(s.frontend_origin, "http://localhost:4200");
  EXPECT_FALSE(s.api_token.has_value());
  EXPECT_EQ(s.storage_roots, "");
  EXPECT_EQ(s.scan_max, 100000u);
  EXPECT_EQ(s.shutdown_grace, std::chrono::seconds(10));
  EXPECT_EQ(s.header_timeout, std::chrono::seconds(20));
  EXPECT_EQ(s.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(s.write_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(s.max_connections.has_value());
  EXPECT_EQ(s.db_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(s.auth_users);
  EXPECT_FALSE(s.cookie_secure);
  EXPECT_TRUE(s.trusted_proxies.empty());
  EXPECT_EQ(s.session_idle, std::chrono::hours(30 * 24));
  EXPECT_FALSE(s.cache_dir.has_value());
  EXPECT_EQ(s.cache_max_mb, 1024u);
  // This default follows the machine's cores, so the wanted value is computed here instead of
  // written as a number.
  EXPECT_EQ(s.media_workers, DefaultMediaWorkers(io::EventLoops::UsableCores()));
  EXPECT_TRUE(s.watch);
  EXPECT_EQ(s.rescan_interval, std::chrono::seconds(3600));
}

// An empty string counts as a given password. Only an absent variable is missing, which the next
// test shows for the same name.
TEST(Settings, EmptyPasswordIsAllowedWhenSetOnPurpose) {
  FakeEnvironment env{kRequired};
  env.values["VELK_DB_PASSWORD"] = "";
  EXPECT_TRUE(ReadSettings(env.Get()).ok());
}

TEST(Settings, EachMissingRequiredSettingIsNamed) {
  for (const auto& [name, value] : kRequired) {
    // A fresh copy for each name, so that exactly one required setting is missing at a time.
    FakeEnvironment env{kRequired};
    env.values.erase(name);
    auto result = ReadSettings(env.Get());
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_NE(result.error().Message().find(name), std::string::npos);
  }
}

// Each row breaks one rule: a value out of range, text after the digits as in 33x, a sign, a
// fraction, an exponent, or a word that is not accepted. Some sit one past a value that
// OptionalSettingsAreRead accepts: 3601 against 3600 for the body timeout, 257 against 256 for the
// media workers. Switches take exact text, so 01 is refused for VELK_WATCH.
TEST(Settings, MalformedNumbersAreRefused) {
  for (auto [name, value] : {std::pair{"VELK_DB_PORT", "0"},
                             std::pair{"VELK_DB_PORT", "70000"},
                             std::pair{"VELK_DB_PORT", "33x"},
                             std::pair{"VELK_DB_MAX_OPEN", "-1"},
                             std::pair{"VELK_SCAN_MAX", "0"},
                             std::pair{"VELK_SCAN_MAX", "1e5"},
                             std::pair{"VELK_SHUTDOWN_GRACE", "ten"},
                             std::pair{"VELK_SHUTDOWN_GRACE", "3601"},
                             std::pair{"VELK_SHUTDOWN_GRACE", "-1"},
                             std::pair{"VELK_HEADER_TIMEOUT", "0"},
                             std::pair{"VELK_BODY_TIMEOUT", "3601"},
                             std::pair{"VELK_IDLE_TIMEOUT", "1.5"},
                             std::pair{"VELK_WRITE_TIMEOUT", "-5"},
                             std::pair{"VELK_MAX_CONNECTIONS", "0"},
                             std::pair{"VELK_MAX_CONNECTIONS", "10000001"},
                             std::pair{"VELK_MAX_CONNECTIONS", "many"},
                             std::pair{"VELK_DB_TIMEOUT", "0"},
                             std::pair{"VELK_DB_TIMEOUT", "3601"},
                             std::pair{"VELK_DB_TIMEOUT", "5s"},
                             std::pair{"VELK_AUTH", "user"},
                             std::pair{"VELK_AUTH", "USERS"},
                             std::pair{"VELK_COOKIE_SECURE", "yes"},
                             std::pair{"VELK_SESSION_IDLE_DAYS", "0"},
                             std::pair{"VELK_SESSION_IDLE_DAYS", "3651"},
                             std::pair{"VELK_CACHE_MAX_MB", "0"},
                             std::pair{"VELK_CACHE_MAX_MB", "16777217"},
                             std::pair{"VELK_CACHE_MAX_MB", "1G"},
                             std::pair{"VELK_MEDIA_WORKERS", "0"},
                             std::pair{"VELK_MEDIA_WORKERS", "257"},
                             std::pair{"VELK_MEDIA_WORKERS", "two"},
                             std::pair{"VELK_MEDIA_WORKERS", "-1"},
                             std::pair{"VELK_WATCH", "yes"},
                             std::pair{"VELK_WATCH", "2"},
                             std::pair{"VELK_WATCH", "01"},
                             std::pair{"VELK_RESCAN_INTERVAL", "-1"},
                             std::pair{"VELK_RESCAN_INTERVAL", "1h"},
                             std::pair{"VELK_RESCAN_INTERVAL", "31536001"}}) {
    FakeEnvironment env{kRequired};
    env.values[name] = value;
    auto result = ReadSettings(env.Get());
    ASSERT_FALSE(result.ok()) << name << "=" << value;
    EXPECT_NE(result.error().Message().find(name), std::string::npos);
  }
}

// Zero is accepted for the shutdown grace and the rescan interval, though it is refused for the
// header timeout above. The fixed defaults all differ from the values set here, so a setting that
// was not read would show.
TEST(Settings, OptionalSettingsAreRead) {
  FakeEnvironment env{kRequired};
  env.values["VELK_DB_PORT"] = "3307";
  env.values["VELK_FRONTEND_ORIGIN"] = "http://app.example:8080";
  env.values["VELK_API_TOKEN"] = "t0ken";
  env.values["VELK_SHUTDOWN_GRACE"] = "0";
  env.values["VELK_HEADER_TIMEOUT"] = "1";
  env.values["VELK_BODY_TIMEOUT"] = "3600";
  env.values["VELK_IDLE_TIMEOUT"] = "5";
  env.values["VELK_WRITE_TIMEOUT"] = "7";
  env.values["VELK_MAX_CONNECTIONS"] = "500";
  env.values["VELK_DB_TIMEOUT"] = "3600";
  env.values["VELK_CACHE_DIR"] = "/var/cache/velk";
  env.values["VELK_CACHE_MAX_MB"] = "16";
  env.values["VELK_MEDIA_WORKERS"] = "256";
  env.values["VELK_WATCH"] = "0";
  env.values["VELK_RESCAN_INTERVAL"] = "0";
  const auto result = ReadSettings(env.Get());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  const auto& s = result.value();
  EXPECT_EQ(s.header_timeout, std::chrono::seconds(1));
  EXPECT_EQ(s.body_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.write_timeout, std::chrono::seconds(7));
  EXPECT_EQ(s.max_connections, 500u);
  EXPECT_EQ(s.shutdown_grace, std::chrono::seconds(0));
  EXPECT_EQ(s.db_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(s.media_workers, 256u);
  EXPECT_EQ(s.db_port, 3307);
  EXPECT_EQ(s.frontend_origin, "http://app.example:8080");
  EXPECT_EQ(s.api_token, "t0ken");
  EXPECT_EQ(s.cache_dir, "/var/cache/velk");
  EXPECT_EQ(s.cache_max_mb, 16u);
  EXPECT_FALSE(s.watch);
  EXPECT_EQ(s.rescan_interval, std::chrono::seconds(0));
}

TEST(Settings, AccountSettingsAreRead) {
  FakeEnvironment env{kRequired};
  env.values["VELK_AUTH"] = "users";
  env.values["VELK_COOKIE_SECURE"] = "1";
  env.values["VELK_TRUSTED_PROXIES"] = "10.0.0.1, ::1,,";
  env.values["VELK_SESSION_IDLE_DAYS"] = "2";
  const auto result = ReadSettings(env.Get());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  const auto& s = result.value();
  EXPECT_TRUE(s.auth_users);
  EXPECT_TRUE(s.cookie_secure);
  // The text has four parts between its commas: the blank before ::1 is trimmed and the two empty
  // parts are dropped. The outer parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(s.session_idle, std::chrono::hours(48));
}

TEST(Settings, ConnectionLimitDefaultsToTheDescriptorsLeftAfterTheReserve) {
  Settings settings;
  settings.db_max_open = 10;
  EXPECT_EQ(DescriptorReserve(settings), 74u);
  // With a reserve of 74, a limit of 1024 leaves 950 and 75 leaves 1. At 74 and at 0 nothing is
  // left, yet the result stays at 1, so the unsigned subtraction must not wrap around. 2^40 is cut
  // to 10,000,000, one below the count refused for VELK_MAX_CONNECTIONS.
  for (auto [limit, connections] :
       {std::pair<std::uint64_t, std::size_t>{1024, 950}, {75, 1}, {74, 1}, {0, 1}, {1ull << 40, 10'000'000}})
    EXPECT_EQ(DefaultMaxConnections(settings, limit), connections) << "descriptor limit " << limit;
}

TEST(Settings, MediaWorkersDefaultToOneFewerThanTheCores) {
  // One core is left free where there are several. Both 1 and 0 cores give 1 worker, so taking 1
  // from 0 must not wrap to a huge count.
  for (auto [cores, workers] : {std::pair<std::size_t, std::size_t>{16, 15}, {2, 1}, {1, 1}, {0, 1}})
    EXPECT_EQ(DefaultMediaWorkers(cores), workers) << cores << " cores";
}

}  // namespace
}  // namespace velk::app
