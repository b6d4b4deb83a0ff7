#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zentra::base {
namespace {

EnvironmentReader fake_environment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, EachVariableOverridesItsDefaultAndBaseAddressesLoseTrailingSlashes) {
  const Settings defaults = read_settings(fake_environment({}));
  EXPECT_FALSE(defaults.account_api_base_url.empty());
  EXPECT_FALSE(defaults.sign_in_base_url.empty());
  EXPECT_FALSE(defaults.sign_in_client_id.empty());

  const Settings set = read_settings(fake_environment({
      {"ZENTRA_API_URL", "http://127.0.0.1:4000/"},
      {"ZENTRA_SIGN_IN_URL", "http://127.0.0.1:4001//"},
      {"ZENTRA_SIGN_IN_CLIENT_ID", "client/"},
      {"ZENTRA_RELEASE_URL", "http://127.0.0.1:4002/v1/apps/x"},
      {"ZENTRA_WEB_CLIENT_URL", "http://127.0.0.1:4003"},
  }));
  EXPECT_EQ(set, (Settings{"http://127.0.0.1:4000", "http://127.0.0.1:4001", "client/",
                           "http://127.0.0.1:4002/v1/apps/x", "http://127.0.0.1:4003"}));

  // An empty variable counts as unset.
  EXPECT_EQ(read_settings(fake_environment({{"ZENTRA_API_URL", ""}})).account_api_base_url,
            defaults.account_api_base_url);
}

TEST(Settings, TheHandOverWaitIsWholeSecondsFromOneToAnHour) {
  EXPECT_EQ(read_settings(fake_environment({})).hand_over_wait, std::nullopt);
  const std::pair<const char*, std::optional<std::chrono::seconds>> cases[] = {
      {"1", std::chrono::seconds(1)},
      {"90", std::chrono::seconds(90)},
      {"3600", std::chrono::seconds(3600)},
      {"0", std::nullopt},
      {"3601", std::nullopt},
      {"-5", std::nullopt},
      {"10s", std::nullopt},
      {" 10", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_settings(fake_environment({{"ZENTRA_HAND_OVER_SECONDS", text}})).hand_over_wait,
              expected)
        << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zentra::base
