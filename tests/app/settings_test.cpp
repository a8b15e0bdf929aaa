#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velk::app {
namespace {

struct FakeEnvironment {
  std::map<std::string, std::string> values;
  Environment Get() const {
    return [this](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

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
  EXPECT_EQ(s.db_timeout, std::chrono::seconds(10));
}

TEST(Settings, EmptyPasswordIsAllowedWhenSetOnPurpose) {
  FakeEnvironment env{kRequired};
  env.values["VELK_DB_PASSWORD"] = "";
  EXPECT_TRUE(ReadSettings(env.Get()).ok());
}

TEST(Settings, EachMissingRequiredSettingIsNamed) {
  for (const auto& [name, value] : kRequired) {
    FakeEnvironment env{kRequired};
    env.values.erase(name);
    auto result = ReadSettings(env.Get());
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_NE(result.error().Message().find(name), std::string::npos);
  }
}

TEST(Settings, MalformedNumbersAreRefused) {
  for (auto [name, value] :
       {std::pair{"VELK_DB_PORT", "0"}, std::pair{"VELK_DB_PORT", "70000"}, std::pair{"VELK_DB_PORT", "33x"},
        std::pair{"VELK_DB_MAX_OPEN", "-1"}, std::pair{"VELK_SCAN_MAX", "0"}, std::pair{"VELK_SCAN_MAX", "1e5"},
        std::pair{"VELK_SHUTDOWN_GRACE", "ten"}, std::pair{"VELK_SHUTDOWN_GRACE", "3601"},
        std::pair{"VELK_SHUTDOWN_GRACE", "-1"}, std::pair{"VELK_DB_TIMEOUT", "0"}, std::pair{"VELK_DB_TIMEOUT", "3601"},
        std::pair{"VELK_DB_TIMEOUT", "5s"}}) {
    FakeEnvironment env{kRequired};
    env.values[name] = value;
    auto result = ReadSettings(env.Get());
    ASSERT_FALSE(result.ok()) << name << "=" << value;
    EXPECT_NE(result.error().Message().find(name), std::string::npos);
  }
}

TEST(Settings, OptionalSettingsAreRead) {
  FakeEnvironment env{kRequired};
  env.values["VELK_DB_PORT"] = "3307";
  env.values["VELK_FRONTEND_ORIGIN"] = "http://app.example:8080";
  env.values["VELK_API_TOKEN"] = "t0ken";
  env.values["VELK_SHUTDOWN_GRACE"] = "0";
  env.values["VELK_DB_TIMEOUT"] = "3600";
  const auto result = ReadSettings(env.Get());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  const auto& s = result.value();
  EXPECT_EQ(s.shutdown_grace, std::chrono::seconds(0));
  EXPECT_EQ(s.db_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(s.db_port, 3307);
  EXPECT_EQ(s.frontend_origin, "http://app.example:8080");
  EXPECT_EQ(s.api_token, "t0ken");
}

}  // namespace
}  // namespace velk::app
