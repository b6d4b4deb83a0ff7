// The account client against the development cloud over real HTTPS.
#include "cloud/server_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/async.hpp"
#include "support/devcloud.hpp"

namespace zentra::cloud {

void PrintTo(const ServerApiError& e, std::ostream* os);

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using zentra::testing::DevCloud;
using zentra::testing::run_async;
using zentra::testing::ScriptedResponse;

constexpr std::string_view kToken = "tok-123";

TEST(ServerApiNew, ChecksTheAddressThenTheToken) {
  struct Case {
    std::string url;
    std::string token;
    std::string base_or_error;  // the base address, or the error's display text
  };
  const Case cases[] = {
      {"https://h/", "t", "https://h"},
      {"https://h/api//", "t", "https://h/api"},
      {"http://127.0.0.1:8080", "t", "http://127.0.0.1:8080"},
      {"https://h///", "", "https://h"},
      {"https://h", "tab\tand high \xC3\xA9 bytes", "https://h"},
      {"HTTPS://h/", "t", "invalid server URL: HTTPS://h/"},
      {"ftp://h/", "t", "invalid server URL: ftp://h/"},
      {"", "t", "invalid server URL: "},
      {"/", "t", "invalid server URL: /"},
      {"https:/h", "t", "invalid server URL: https:/h"},
      {"https://h", "line\nfeed",
       "invalid server URL: invalid device token header: failed to parse header value"},
      {"https://h", "cr\rx",
       "invalid server URL: invalid device token header: failed to parse header value"},
      {"https://h", std::string("nul\0x", 5),
       "invalid server URL: invalid device token header: failed to parse header value"},
      {"https://h", "del\x7f",
       "invalid server URL: invalid device token header: failed to parse header value"},
      // A bad address wins over a bad token.
      {"ftp://h", "line\nfeed", "invalid server URL: ftp://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto api = server_api_new(c.url, c.token);
    if (api) {
      EXPECT_EQ(api->base_url(), c.base_or_error);
    } else {
      EXPECT_EQ(api.error().kind(), ServerApiError::Kind::BadUrl);
      EXPECT_EQ(api.error().message(), c.base_or_error);
    }
  }
}

TEST(EtCredentialBody, IsCompactJsonOfTheGivenTexts) {
  EXPECT_EQ(et_credential_body({}), "{\"occupied\":[]}");
  EXPECT_EQ(et_credential_body({}).size(), 15u);
  EXPECT_EQ(et_credential_body({"10.0.0.1", "a\"b"}), R"({"occupied":["10.0.0.1","a\"b"]})");
}

class ServerApiTest : public zentra::testing::DevCloudSuite {
 protected:
  static ServerApi api(const std::string& origin = cloud_->origins().https,
                       ServerApiTimeouts timeouts = {}) {
    auto made = server_api_new(origin + "/", kToken, timeouts);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }
  static void script(std::string_view method, std::string_view path, ScriptedResponse response) {
    cloud_->script(method, path, response);
  }
  static std::string host() {
    return cloud_->origins().https.substr(std::string_view("https://").size());
  }
};

TEST_F(ServerApiTest, EveryCallSendsExactlyItsRequest) {
  script("GET", "/v1/devices",
         {.body = R"({"devices":[{"id":"d1","name":"N","kind":"viewer","publicKey":"k"}]})"});
  script("GET", "/v1/roster", {.body = R"({"roster":"cg==","signature":"c2ln","keyId":"k1"})"});
  script("POST", "/v1/signal/ticket", {.body = R"({"ticket":"T","expiresAt":"soon","x":1})"});
  script("POST", "/v1/et/credential",
         {.body = R"({"networkName":"n","credential":"c","expiresAt":"2030-01-01T00:00:00Z",)"
                  R"("peers":["tcp://p:1"],"ipv4":"10.0.0.2/24"})"});
  script("GET", "/v1/turn",
         {.body = R"({"iceServers":[{"urls":["turn:t:3478"],"username":"u","credential":"p"}]})"});
  const ServerApi a = api();

  auto devices = run_async(a.list_devices());
  ASSERT_TRUE(devices.has_value()) << devices.error().debug();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].id, "d1");
  auto roster = run_async(a.fetch_roster());
  ASSERT_TRUE(roster.has_value()) << roster.error().debug();
  EXPECT_EQ(roster->key_id, "k1");
  auto ticket = run_async(a.request_signal_ticket());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().debug();
  EXPECT_EQ(ticket->ticket.view(), "T");
  auto grant = run_async(a.fetch_et_credential({}));
  ASSERT_TRUE(grant.has_value()) << grant.error().debug();
  EXPECT_EQ(grant->credential.view(), "c");
  auto ice = run_async(a.fetch_ice_servers());
  ASSERT_TRUE(ice.has_value()) << ice.error().debug();
  ASSERT_EQ(ice->size(), 1u);
  EXPECT_EQ((*ice)[0].username, "u");

  auto records = cloud_->records();
  ASSERT_EQ(records.size(), 5u);
  const std::pair<const char*, const char*> lines[] = {{"GET", "/v1/devices"},
                                                       {"GET", "/v1/roster"},
                                                       {"POST", "/v1/signal/ticket"},
                                                       {"POST", "/v1/et/credential"},
                                                       {"GET", "/v1/turn"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(lines[i].second);
    EXPECT_EQ(records[i].method, lines[i].first);
    EXPECT_EQ(records[i].path, lines[i].second);
    EXPECT_THAT(records[i].header_values("Host"), ElementsAre(host()));
    EXPECT_THAT(records[i].header_values("Authorization"), ElementsAre("Device tok-123"));
  }
  EXPECT_THAT(records[0].header_names(), ElementsAre("Host", "Authorization"));
  EXPECT_THAT(records[1].header_names(), ElementsAre("Host", "Authorization"));
  EXPECT_THAT(records[4].header_names(), ElementsAre("Host", "Authorization"));
  // The ticket request: no body and no content type.
  EXPECT_THAT(records[2].header_names(), ElementsAre("Host", "Authorization", "Content-Length"));
  EXPECT_THAT(records[2].header_values("Content-Length"), ElementsAre("0"));
  EXPECT_EQ(records[2].body(), "");
  // The credential request: exactly the 15 bytes, as JSON.
  EXPECT_THAT(records[3].header_names(),
              ElementsAre("Host", "Authorization", "Content-Type", "Content-Length"));
  EXPECT_THAT(records[3].header_values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(records[3].header_values("Content-Length"), ElementsAre("15"));
  EXPECT_EQ(records[3].body(), "{\"occupied\":[]}");
}

TEST_F(ServerApiTest, ErrorAnswersMapOntoTheirVariants) {
  const std::string html = "<!DOCTYPE html><html><body>Not here</body></html>";
  script("GET", "/v1/devices", {.status = 401, .body = R"({"error":"x","message":"y"})"});
  script("GET", "/v1/roster",
         {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = html});
  script("POST", "/v1/signal/ticket", {.status = 409, .body = R"({"error":"E"})"});
  script("POST", "/v1/et/credential", {.status = 503, .body = R"({"error":"E","message":"M"})"});
  script("GET", "/v1/turn", {.status = 500, .body = "plain"});
  const ServerApi a = api();

  EXPECT_EQ(run_async(a.list_devices()).error(), ServerApiError::unauthorized());
  auto roster = run_async(a.fetch_roster());
  EXPECT_EQ(roster.error(), ServerApiError::http(404, "", html));
  EXPECT_EQ(roster.error().message(), "server returned HTTP 404: " + html);
  EXPECT_EQ(run_async(a.request_signal_ticket()).error(),
            ServerApiError::conflict("E", R"({"error":"E"})"));
  EXPECT_EQ(run_async(a.fetch_et_credential({})).error(), ServerApiError::unavailable("M"));
  EXPECT_EQ(run_async(a.fetch_ice_servers()).error(), ServerApiError::http(500, "", "plain"));
}

TEST_F(ServerApiTest, TurnAnswered503IsNoIceServers) {
  script("GET", "/v1/turn", {.status = 503, .body = "not json at all"});
  auto ice = run_async(api().fetch_ice_servers());
  ASSERT_TRUE(ice.has_value()) << ice.error().debug();
  EXPECT_TRUE(ice->empty());
}

TEST_F(ServerApiTest, ASuccessBodyThatIsNotTheRecordIsInvalidJson) {
  const ServerApi a = api();
  const std::pair<const char*, const char*> bodies[] = {
      {"", "empty"},
      {"<html></html>", "html"},
      {R"({"devices":{}})", "wrong type"},
      {R"({"device":[]})", "missing key"},
      {R"({"devices":[],"devices":[]})", "duplicate key"},
  };
  for (const auto& [body, what] : bodies) {
    SCOPED_TRACE(what);
    cloud_->reset();
    script("GET", "/v1/devices", {.body = body});
    auto devices = run_async(a.list_devices());
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().kind(), ServerApiError::Kind::Transport);
    EXPECT_THAT(devices.error().message(), StartsWith("network error: invalid json: "));
  }
  cloud_->reset();
  script("POST", "/v1/signal/ticket", {.body = R"({"ticket":7,"expiresAt":"x"})"});
  auto ticket = run_async(a.request_signal_ticket());
  ASSERT_FALSE(ticket.has_value());
  EXPECT_THAT(ticket.error().message(), StartsWith("network error: invalid json: "));
}

TEST_F(ServerApiTest, ARedirectIsAnErrorAndTheTokenGoesNowhereElse) {
  script("GET", "/v1/devices",
         {.status = 302, .headers = {{"Location", cloud_->origins().http + "/steal"}}});
  auto devices = run_async(api().list_devices());
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind(), ServerApiError::Kind::Http);
  EXPECT_EQ(devices.error().status(), 302);
  auto records = cloud_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/v1/devices");
}

TEST_F(ServerApiTest, AStalledServerEndsAtTheTotalDeadline) {
  const ServerApi a = api(cloud_->origins().https, {.connect = 10s, .total = 1s});
  const std::string url = cloud_->origins().https + "/v1/devices";

  script("GET", "/v1/devices", {.hang = true});
  auto silent = run_async(a.list_devices());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(),
            "network error: error sending request for url (" + url + "): operation timed out");

  cloud_->reset();
  script("GET", "/v1/devices", {.body = R"({"devices":[]})", .stall_after_bytes = 5});
  auto half = run_async(a.list_devices());
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message(),
            "network error: invalid json: request or response body error for url (" + url +
                "): operation timed out");
}

TEST_F(ServerApiTest, UntrustedOrMisnamedServersAreTransportErrors) {
  for (const std::string& origin :
       {cloud_->origins().https_untrusted, cloud_->origins().https_wrong_name}) {
    SCOPED_TRACE(origin);
    auto devices = run_async(api(origin).list_devices());
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().kind(), ServerApiError::Kind::Transport);
    EXPECT_THAT(devices.error().message(),
                StartsWith("network error: error sending request for url (" + origin +
                           "/v1/devices): certificate verify failed"));
  }
  EXPECT_TRUE(cloud_->records().empty());
}

TEST_F(ServerApiTest, ABaseAddressTheClientCannotParseFailsEachRequest) {
  auto a = server_api_new("https://exa mple", kToken);
  ASSERT_TRUE(a.has_value());
  auto devices = run_async(a->list_devices());
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind(), ServerApiError::Kind::Transport);
}

TEST_F(ServerApiTest, CallsMayRunConcurrentlyOnOneApi) {
  const ServerApi a = api();
  script("GET", "/v1/devices", {.body = R"({"devices":[]})", .delay_ms = 50});
  auto both = run_async([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (a.list_devices() && a.list_devices());
    co_return int(x.has_value()) + int(y.has_value());
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(cloud_->records().size(), 2u);
}

}  // namespace
}  // namespace zentra::cloud
