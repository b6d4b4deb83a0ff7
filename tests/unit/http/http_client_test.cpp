// The HTTP client against the development cloud over real TLS and TCP.
#include "http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"
#include "support/devcloud.hpp"

namespace zentra::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zentra::testing::DevCloud;
using zentra::testing::ScriptedResponse;

// Generous against a slow machine, short enough for a stalled server.
constexpr auto kShortDeadline = 1s;

class HttpClientTest : public zentra::testing::DevCloudSuite {
 protected:
  static HttpClient client(ClientSettings settings = {}) {
    auto built = HttpClient::build(std::move(settings));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  static std::expected<Response, HttpError> send(const HttpClient& c, Request r) {
    return zentra::testing::run_async(c.send(std::move(r)));
  }
  static Request get(std::string url) { return Request{.url = std::move(url)}; }
};

TEST_F(HttpClientTest, SendsOnlyHostAndTheGivenHeadersOverTls) {
  ClientSettings settings;
  settings.default_headers.push_back(make_header("Authorization", "Device tok"));
  cloud_->script("GET", "/v1/devices", {.status = 200, .body = "{\"devices\":[]}"});

  auto response = send(client(std::move(settings)), get(cloud_->origins().https + "/v1/devices"));

  ASSERT_TRUE(response.has_value()) << response.error().message_with_detail();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"devices\":[]}");
  auto records = cloud_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].listener, "https");
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].path, "/v1/devices");
  EXPECT_EQ(records[0].http_version, "1.1");
  EXPECT_THAT(records[0].header_names(), ElementsAre("Host", "Authorization"));
  EXPECT_THAT(records[0].header_values("Host"),
              ElementsAre(cloud_->origins().https.substr(std::string("https://").size())));
  EXPECT_THAT(records[0].header_values("Authorization"), ElementsAre("Device tok"));
  EXPECT_EQ(records[0].body(), "");
}

TEST_F(HttpClientTest, PostStatesItsLengthAndSendsTheBodyAsGiven) {
  auto c = client();
  Request empty{.method = "POST", .url = cloud_->origins().http + "/v1/signal/ticket"};
  Request with_body{.method = "POST",
                    .url = cloud_->origins().http + "/v1/et/credential",
                    .body = std::string("{\"occupied\":[]}")};
  with_body.headers.push_back(make_header("Content-Type", "application/json"));
  ASSERT_TRUE(send(c, std::move(empty)).has_value());
  ASSERT_TRUE(send(c, std::move(with_body)).has_value());

  auto records = cloud_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].listener, "http");
  EXPECT_THAT(records[0].header_names(), ElementsAre("Host", "Content-Length"));
  EXPECT_THAT(records[0].header_values("Content-Length"), ElementsAre("0"));
  EXPECT_EQ(records[0].body(), "");
  EXPECT_THAT(records[1].header_names(), ElementsAre("Host", "Content-Type", "Content-Length"));
  EXPECT_THAT(records[1].header_values("Content-Length"), ElementsAre("15"));
  EXPECT_EQ(records[1].body(), "{\"occupied\":[]}");
}

TEST_F(HttpClientTest, HandsBackARedirectWithoutFollowingIt) {
  ClientSettings settings;
  settings.default_headers.push_back(make_header("Authorization", "Device secret-token"));
  const std::string elsewhere = cloud_->origins().http + "/collect";
  cloud_->script("GET", "/v1/devices",
                 {.status = 302, .headers = {{"Location", elsewhere}}, .body = "moved"});
  cloud_->script("GET", "/v1/roster", {.status = 307, .headers = {{"Location", "/v1/devices"}}});

  auto c = client(std::move(settings));
  auto first = send(c, get(cloud_->origins().https + "/v1/devices"));
  auto second = send(c, get(cloud_->origins().https + "/v1/roster"));

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("location"), elsewhere);
  EXPECT_TRUE(first->error_for_status().has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 307);
  // Exactly the two requests asked for: the token went nowhere else.
  auto records = cloud_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "/v1/devices");
  EXPECT_EQ(records[1].path, "/v1/roster");
}

TEST_F(HttpClientTest, StatusErrorsNameTheStatusAndTheUrl) {
  cloud_->script("GET", "/x", {.status = 401, .body = "no"});
  const std::string url = cloud_->origins().https + "/x";
  auto response = send(client(), get(url));
  ASSERT_TRUE(response.has_value());
  auto status = response->error_for_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "HTTP status client error (401 Unauthorized) for url (" + url + ")");
}

TEST_F(HttpClientTest, AServerThatNeverAnswersHitsTheDeadlineBeforeTheAnswer) {
  cloud_->script("GET", "/v1/devices", {.hang = true});
  const std::string url = cloud_->origins().https + "/v1/devices";
  const auto started = std::chrono::steady_clock::now();
  auto response = send(client({.total_timeout = kShortDeadline}), get(url));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_EQ(response.error().message(), "error sending request for url (" + url + ")");
  EXPECT_EQ(response.error().detail(), "operation timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShortDeadline);
}

TEST_F(HttpClientTest, OneDeadlineCoversTheBodyToo) {
  // The head arrives at once, half the body arrives, then nothing: the
  // request's single deadline still ends it.
  cloud_->script("GET", "/big", {.body = std::string(100, 'x'), .stall_after_bytes = 50});
  const std::string url = cloud_->origins().https + "/big";
  auto response =
      send(client({.total_timeout = 30s}), Request{.url = url, .total_timeout = kShortDeadline});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Body);
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_EQ(response.error().message(), "request or response body error for url (" + url + ")");
}

TEST_F(HttpClientTest, RefusesCertificatesForAnotherNameOrFromAnUntrustedIssuer) {
  auto c = client();
  for (const std::string& origin :
       {cloud_->origins().https_wrong_name, cloud_->origins().https_untrusted}) {
    SCOPED_TRACE(origin);
    auto response = send(c, get(origin + "/v1/devices"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
    EXPECT_EQ(response.error().message(),
              "error sending request for url (" + origin + "/v1/devices)");
    EXPECT_THAT(response.error().detail(), StartsWith("certificate verify failed"));
  }
  // No request reached either listener.
  EXPECT_TRUE(cloud_->records().empty());
}

TEST_F(HttpClientTest, TrustsTheCaByNameAndByAddress) {
  auto c = client();
  for (const std::string& origin : {cloud_->origins().https, cloud_->origins().https_localhost}) {
    auto response = send(c, get(origin + "/v1/turn"));
    ASSERT_TRUE(response.has_value()) << origin << ": " << response.error().message_with_detail();
  }
}

TEST_F(HttpClientTest, ABodyOverTheLimitIsABodyError) {
  cloud_->script("GET", "/big", {.body = std::string(1000, 'x')});
  const std::string url = cloud_->origins().http + "/big";
  auto c = client();
  auto over = send(c, Request{.url = url, .body_limit = 999});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), HttpError::Kind::Body);
  EXPECT_THAT(over.error().detail(), HasSubstr("999"));
  auto exact = send(c, Request{.url = url, .body_limit = 1000});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST_F(HttpClientTest, StreamsTheBodyPieceByPiece) {
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i)
    body += std::to_string(i) + ",";
  cloud_->script("GET", "/download", {.body = body});
  auto c = client();
  auto result = zentra::testing::run_async([&]() -> asio::awaitable<std::string> {
    auto opened = co_await c.open(get(cloud_->origins().https + "/download"));
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return "";
    EXPECT_EQ(opened->status(), 200);
    std::string received;
    int pieces = 0;
    for (;;) {
      auto piece = co_await opened->next_chunk();
      EXPECT_TRUE(piece.has_value());
      if (!piece || !*piece) break;
      EXPECT_FALSE((*piece)->empty());
      received.append(base::as_chars(**piece));
      ++pieces;
    }
    EXPECT_GT(pieces, 1);
    co_return received;
  }());
  EXPECT_EQ(result, body);
}

TEST_F(HttpClientTest, TheConnectTimeoutCoversTheTlsHandshake) {
  // The kernel completes the TCP handshake for a listening socket nobody
  // accepts on, so only the TLS handshake can stall.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url =
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto response = send(client({.connect_timeout = kShortDeadline, .total_timeout = 60s}), get(url));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_EQ(response.error().message(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, AConnectionRefusedIsASendError) {
  // The control port's neighbour below 1024 is not ours to bind; port 1 is
  // closed on any test machine.
  const std::string url = "http://127.0.0.1:1/v1/devices";
  auto response = send(client({.connect_timeout = 10s}), get(url));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_EQ(response.error().message(), "error sending request for url (" + url + ")");
  EXPECT_FALSE(response.error().is_timeout());
}

TEST_F(HttpClientTest, ABadUrlOrHeaderIsABuilderError) {
  auto c = client();
  auto bad_url = send(c, get("https://exa mple/v1"));
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind(), HttpError::Kind::Builder);

  Request bad_header{.url = cloud_->origins().http + "/x"};
  bad_header.headers.push_back(make_header("X", "a\r\nInjected: yes"));
  auto refused = send(c, std::move(bad_header));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HttpError::Kind::Builder);
  EXPECT_TRUE(cloud_->records().empty());

  ClientSettings settings;
  settings.default_headers.push_back(make_header("Authorization", "Device a\nb"));
  auto built = HttpClient::build(std::move(settings));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().detail(), "failed to parse header value");
}

// A stop almost at once lands while the name is being looked up (which cannot be
// cancelled) or between two steps; a later one while the reply is awaited.
TEST_F(HttpClientTest, AStopThatWinsDropsTheRequest) {
  cloud_->script("GET", "/slow", {.hang = true});
  auto c = client();
  for (const auto stop_after : {1ms, 100ms}) {
    SCOPED_TRACE(stop_after.count());
    const auto started = std::chrono::steady_clock::now();
    const bool timed_out = zentra::testing::run_async([&]() -> asio::awaitable<bool> {
      auto request = [&]() -> asio::awaitable<bool> {
        co_return (co_await c.open(get(cloud_->origins().https + "/slow"))).has_value();
      };
      auto outcome = co_await runtime::select(runtime::AwaitBranch<bool>(request()),
                                              runtime::sleep_branch(stop_after));
      co_return std::holds_alternative<runtime::Elapsed>(outcome);
    }());
    EXPECT_TRUE(timed_out);
    // run_async returns once the request's task has ended too. It had no
    // deadline: only the cancellation can have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(HeaderChecks, FollowTheHeaderGrammar) {
  EXPECT_TRUE(is_valid_header_value("Device abc\t\x80\xff"));
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"),
                               std::string_view("a\x7f"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_header_value(bad));
  }
  EXPECT_TRUE(is_valid_header_name("Content-Type"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("Bad Name"));
  EXPECT_FALSE(is_valid_header_name("Bad:"));
}

}  // namespace
}  // namespace zentra::http
