#include "cloud/signal_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentra::cloud {
namespace {

TEST(SignalWsUrl, SchemeTurnsIntoWebSocketAndTicketIsAppendedAsIs) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"https://h.example/", "T", "wss://h.example/v1/signal?ticket=T"},
      {"http://h.example:8080", "T", "ws://h.example:8080/v1/signal?ticket=T"},
      {"https://h.example//", "T", "wss://h.example/v1/signal?ticket=T"},
      {"https://h.example/api///", "T", "wss://h.example/api/v1/signal?ticket=T"},
      {"https://h", "a&b c%20+?#", "wss://h/v1/signal?ticket=a&b c%20+?#"},
      {"https://h", "", "wss://h/v1/signal?ticket="},
      // Only the scheme is looked at; the connection attempt judges the rest.
      {"https://x y", "T", "wss://x y/v1/signal?ticket=T"},
  };
  for (const auto& [base, ticket, url] : cases) {
    auto made = signal_ws_url(base, ticket);
    ASSERT_TRUE(made) << base << ": " << made.error().message();
    EXPECT_EQ(*made, url) << base;
  }
}

TEST(SignalWsUrl, OtherBasesAreBadUrlsCarryingTheBaseAsGiven) {
  const std::string_view bases[] = {
      "https://", "https:///", "http://", "HTTPS://h", "Http://h", "ftp://h",
      "ws://h",   "wss://h",   "",        "/",         "http:/",   "h.example",
  };
  for (std::string_view base : bases) {
    auto made = signal_ws_url(base, "T");
    ASSERT_FALSE(made) << base;
    EXPECT_EQ(made.error(), ServerApiError::bad_url(std::string(base))) << base;
    EXPECT_EQ(made.error().message(), "invalid server URL: " + std::string(base));
  }
}

}  // namespace
}  // namespace zentra::cloud
