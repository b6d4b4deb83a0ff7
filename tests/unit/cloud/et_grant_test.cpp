#include "cloud/et_grant.hpp"

#include <gtest/gtest.h>

#include "cloud/et_backoff.hpp"

namespace zentra::cloud {
namespace {

using namespace std::chrono_literals;

state::EtGrant grant_with(std::string expires_at, std::string ipv4 = "10.0.0.1") {
  state::EtGrant grant;
  grant.expires_at = std::move(expires_at);
  grant.ipv4 = std::move(ipv4);
  return grant;
}

TEST(EtBackoff, DoublesFromTheSecondFailureUpTo60Seconds) {
  const std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
      {0, 2s},  {1, 2s},   {2, 4s},
      {3, 8s},  {4, 16s},  {5, 32s},
      {6, 60s}, {11, 60s}, {4'000'000'000u, 60s},
  };
  for (const auto& [attempt, delay] : cases)
    EXPECT_EQ(et_backoff(2s, attempt), delay) << attempt;
}

TEST(EtBackoff, TheMultiplierStopsAt1024) {
  EXPECT_EQ(et_backoff(1ms, 11), 1024ms);
  EXPECT_EQ(et_backoff(1ms, 30), 1024ms);
  EXPECT_EQ(et_backoff(59s, 2), 60s);
}

TEST(EtGrant, Rfc3339Table) {
  const WallTime epoch{};
  const std::pair<std::string, std::optional<WallTime>> cases[] = {
      {"1970-01-01T00:00:00Z", epoch},
      {"1970-01-01t00:00:01z", epoch + 1s},
      {"2026-12-14T16:00:00Z", epoch + 1797264000s},
      {"2026-12-14T17:30:00+01:30", epoch + 1797264000s},
      {"2026-12-14T14:00:00-02:00", epoch + 1797264000s},
      {"2026-12-14T16:00:00.5Z", epoch + 1797264000s + 500ms},
      {"2026-12-14T16:00:00.123456789123Z", epoch + 1797264000s + 123456789ns},
      {"2024-02-29T00:00:00Z", epoch + 1709164800s},
      // The last times a nanosecond count holds, and beyond: held at the last.
      {"2262-04-11T23:47:15.5Z", epoch + 9223372035s + 500ms},
      {"2262-04-11T23:47:16.854775807Z", WallTime::max()},
      {"2262-04-11T23:47:17Z", WallTime::max()},
      {"5000-01-01T00:00:00Z", WallTime::max()},
      {"9999-12-31T23:59:60-23:59", WallTime::max()},
      {"1969-12-31T23:59:59Z", std::nullopt},  // before 1970
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T16:00:00", std::nullopt},  // no offset
      {"2026-12-14 16:00:00Z", std::nullopt},
      {"2026-12-14T16:00:00.Z", std::nullopt},
      {"2026-12-14T16:00:00+0100", std::nullopt},
      {"2026-12-14T16:00:00Z ", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, time] : cases)
    EXPECT_EQ(parse_rfc3339(text), time) << text;
}

TEST(EtGrant, RenewalDelayTable) {
  const WallTime now = WallTime{} + 1797264000s;
  // now is 2026-12-14T16:00:00Z.
  const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
      {"2026-12-14T17:00:00Z", 2700s},
      {"2026-12-14T16:00:40Z", 30s},
      {"2026-12-14T16:00:30Z", 30s},
      {"2026-12-14T16:00:20Z", 30s},
      {"2026-12-14T16:00:00Z", 30s},
      {"2026-12-14T15:59:59Z", 30s},
      {"2026-12-14T16:01:40.000000001Z", 75s + 1ns},  // 75.00000000075 s, to the nearest nanosecond
      {"not a date", 43200s},
  };
  for (const auto& [expires, delay] : cases)
    EXPECT_EQ(et_renew_delay(grant_with(expires), now), delay) << expires;
}

// An expiry past what a nanosecond count holds renews after three quarters
// of the time left until that limit (about 176 years), never after a
// wrapped-around figure; a long-past one after the 30 s minimum.
TEST(EtGrant, FarFutureAndLongPastExpiries) {
  const WallTime now = WallTime{} + 1797264000s;  // 2026-12-14T16:00:00Z
  for (const auto* expires :
       {"2262-04-12T00:00:00Z", "5000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    const auto delay = et_renew_delay(grant_with(expires), now);
    EXPECT_GE(delay, 5569581027s) << expires;
    EXPECT_LE(delay, 5569581028s) << expires;
  }
  EXPECT_EQ(et_renew_delay(grant_with("1970-01-01T00:00:00Z"), now), 30s);
  EXPECT_EQ(et_renew_delay(grant_with("2000-02-29T12:00:00+14:00"), now), 30s);
  // A clock that is itself past the limit sees every expiry as past.
  EXPECT_EQ(et_renew_delay(grant_with("5000-01-01T00:00:00Z"), WallTime::max()), 30s);
}

TEST(EtGrant, Ipv4Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10.144.0.7", "10.144.0.7"},
      {"10.144.0.7/24", "10.144.0.7"},
      {"10.144.0.7/garbage", "10.144.0.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.300", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"10.0.00.1", std::nullopt},
      {"", std::nullopt},
      {"/24", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.0.1.2", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"10..0.1", std::nullopt},
      {"+1.0.0.1", std::nullopt},
      {"1000.0.0.1", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& [text, address] : cases) {
    const auto parsed = grant_ipv4_addr(grant_with("x", text));
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, address) << text;
  }
}

}  // namespace
}  // namespace zentra::cloud
