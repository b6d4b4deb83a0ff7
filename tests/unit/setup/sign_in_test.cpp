// The sign-in routes: the authorize address, which callbacks are accepted,
// and the code exchange against the development cloud's sign-in server (which
// checks PKCE and the DPoP proofs with node's own crypto) or scripted answers.
#include "setup/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/percent_encoding.hpp"
#include "http/http_client.hpp"
#include "setup/dpop.hpp"
#include "setup/pkce.hpp"
#include "setup/query.hpp"
#include "setup/status_route.hpp"
#include "setup_fixture.hpp"
#include "sign_in_cloud.hpp"
#include "support/async.hpp"

namespace zentra::setup::testing {
namespace {

using ::testing::HasSubstr;
using zentra::testing::run_async;

constexpr std::uint16_t kPort = 51234;
constexpr std::string_view kRefusedPage = "<h3>登录校验失败，请重试</h3>";
constexpr std::string_view kSignedInPage =
    "<html><head><meta http-equiv='refresh' "
    "content='0;url=/'></head><body>登录成功，正在返回...</body></html>";

// The "url" of an /auth/start reply.
std::string start_url(const SetupResponse& response) {
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.content_type, "application/json");
  const std::string prefix = "{\"url\":\"";
  EXPECT_TRUE(response.body.starts_with(prefix)) << response.body;
  return response.body.substr(prefix.size(), response.body.size() - prefix.size() - 2);
}

QueryMap query_of(const std::string& url) {
  return parse_query(url.substr(url.find('?') + 1));
}

SetupResponse callback(SetupContext& context, std::string query) {
  return run_async(auth_callback(context, query));
}

// Everything of the sign-in in progress, for "unchanged" checks.
struct PendingSignIn {
  std::optional<std::string> verifier, state, seed;
  bool operator==(const PendingSignIn&) const = default;
};

PendingSignIn pending(SetupContext& context) {
  std::lock_guard lock(context.login_mutex);
  const auto& login = context.login;
  PendingSignIn out;
  if (login.pkce_verifier) out.verifier = std::string(login.pkce_verifier->view());
  if (login.oauth_state) out.state = std::string(login.oauth_state->view());
  if (login.dpop_key) out.seed = base::encode_base64url(login.dpop_key->view());
  return out;
}

class SignInStartTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ContextParts parts_ =
      make_context(dir_.path(), kPort,
                   base::Settings{.account_api_base_url = "https://api.example",
                                  .sign_in_base_url = "https://login.example",
                                  .sign_in_client_id = "client-id-of-23-chars-x"});
  SetupContext& context_ = *parts_.context;
};

TEST_F(SignInStartTest, TheAuthorizeAddressHasTheParametersInOrder) {
  const std::string url = start_url(auth_start(context_));
  const PendingSignIn session = pending(context_);
  ASSERT_TRUE(session.verifier && session.state && session.seed);
  EXPECT_EQ(session.verifier->size(), 43u);
  EXPECT_EQ(session.state->size(), 22u);

  const auto seed = base::decode_base64url(*session.seed);
  const crypto::Ed25519SigningKey key(std::span<const std::uint8_t, 32>(seed->data(), 32));
  const std::string expected =
      "https://login.example/oauth/authorize?response_type=code&client_id=client-id-of-23-chars-x"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcallback&scope=openid%20profile%20offline_"
      "access"
      "&resource=https%3A%2F%2Fapi.example&code_challenge=" +
      pkce_challenge(*session.verifier) +
      "&code_challenge_method=S256&dpop_jkt=" + jwk_thumbprint(key.public_key()) +
      "&state=" + *session.state;
  EXPECT_EQ(url, expected);
}

TEST_F(SignInStartTest, ASecondStartReplacesTheFirstAndKeepsASignedInUser) {
  {
    std::lock_guard lock(context_.login_mutex);
    context_.login.access_token = base::SecretString("old-token");
    context_.login.display_name = "Old";
  }
  const auto first = query_of(start_url(auth_start(context_)));
  const auto second = query_of(start_url(auth_start(context_)));
  EXPECT_NE(first.at("state"), second.at("state"));
  EXPECT_NE(first.at("code_challenge"), second.at("code_challenge"));
  EXPECT_NE(first.at("dpop_jkt"), second.at("dpop_jkt"));

  const PendingSignIn before = pending(context_);
  EXPECT_EQ(callback(context_, "code=c&state=" + first.at("state")),
            html_response("400 Bad Request", std::string(kRefusedPage)));
  EXPECT_EQ(pending(context_), before);
  std::lock_guard lock(context_.login_mutex);
  EXPECT_EQ(context_.login.access_token->view(), "old-token");
}

TEST_F(SignInStartTest, CallbacksThatDoNotBelongToTheSignInAreRefusedAndChangeNothing) {
  EXPECT_EQ(callback(context_, "code=c&state=").status, "400 Bad Request");  // before any start
  const std::string state = query_of(start_url(auth_start(context_))).at("state");
  const PendingSignIn before = pending(context_);
  const std::string cases[] = {
      "code=c",                               // no state
      "code=c&state=" + state + "x",          // another state
      "code=c&state=" + state.substr(0, 21),  // a prefix of it
      "code=&state=" + state,                 // empty code
      "state=" + state,                       // no code
      "error=access_denied&state=" + state,   // the sign-in server's refusal
      "code=c&STATE=" + state,                // keys are exact
      "",
  };
  for (const auto& query : cases) {
    EXPECT_EQ(callback(context_, query),
              html_response("400 Bad Request", std::string(kRefusedPage)))
        << query;
    EXPECT_EQ(pending(context_), before) << query;
  }
}

TEST_F(SignInStartTest, AnAcceptedCallbackUsesUpItsStateEvenWhenTheExchangeFails) {
  ContextParts parts = make_context(dir_.path(), kPort, unreachable_settings());
  SetupContext& context = *parts.context;
  const std::string state = query_of(start_url(auth_start(context))).at("state");

  const SetupResponse failed = callback(context, "code=c&state=" + state);
  EXPECT_EQ(failed.status, "500 Internal Server Error");
  EXPECT_EQ(failed.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(failed.body,
            "<h3>登录失败：error sending request for url (http://127.0.0.1:1/oauth/token)</h3>");
  // The state, the verifier and the proof key are gone: the same callback
  // cannot be replayed, and no secret of the failed sign-in stays behind.
  EXPECT_EQ(pending(context), PendingSignIn{});
  EXPECT_EQ(callback(context, "code=c&state=" + state).status, "400 Bad Request");
}

// ------------------------------------------------------------ with a server

class SignInExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new SignInCloud();
    cloud_->trust_ca();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    cloud_->reset();
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }

  static base::Settings cloud_settings() {
    return base::Settings{.account_api_base_url = cloud_->https_origin(),
                          .sign_in_base_url = cloud_->https_origin(),
                          .sign_in_client_id = "orvix-core-setup-wizard"};
  }

  // Starts a sign-in and lets the sign-in server answer the authorize step;
  // returns the callback's query as the browser would bring it back.
  std::string authorize() {
    const std::string url = start_url(auth_start(context_));
    auto client = http::HttpClient::build({});
    auto answer = run_async(client->send(http::Request{.url = url}));
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->status, 302) << answer->body;
    const std::string location = answer->header("Location").value_or("");
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:51234/callback?")) << location;
    return location.substr(location.find('?') + 1);
  }

  std::vector<std::string> token_proofs() {
    std::vector<std::string> proofs;
    for (const auto& record : cloud_->records("/oauth/token")) {
      const auto values = record.header_values("DPoP");
      proofs.push_back(values.empty() ? std::string() : values.front());
    }
    return proofs;
  }

  static std::string claims_of(const std::string& proof) {
    const auto first = proof.find('.');
    const auto second = proof.find('.', first + 1);
    auto bytes =
        base::decode_base64url(std::string_view(proof).substr(first + 1, second - first - 1));
    return bytes ? std::string(base::as_chars(*bytes)) : std::string();
  }

  std::string signin_state() { return cloud_->command("signin/state", "{}"); }

  static inline SignInCloud* cloud_ = nullptr;
  TempDir dir_;
  ContextParts parts_ = make_context(dir_.path(), kPort, cloud_settings());
  SetupContext& context_ = *parts_.context;
};

TEST_F(SignInExchangeTest, AFullSignInEndsSignedInWithTheUsersName) {
  cloud_->command("signin/set",
                  R"({"user":{"sub":"user-42","name":"Ada","preferred_username":"ada"}})");
  const std::string query = authorize();
  EXPECT_EQ(callback(context_, query), html_response("200 OK", std::string(kSignedInPage)));

  const auto records = cloud_->records("/oauth/token");
  ASSERT_EQ(records.size(), 1u) << signin_state();
  const std::string body = records[0].body;
  EXPECT_THAT(body, ::testing::StartsWith(
                        "grant_type=authorization_code&client_id=orvix-core-setup-wizard&code="));
  EXPECT_THAT(body,
              HasSubstr("&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcallback&code_verifier="));
  EXPECT_THAT(body,
              ::testing::EndsWith("&resource=" + base::percent_encode(cloud_->https_origin())));
  EXPECT_EQ(records[0].header_values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_THAT(claims_of(token_proofs()[0]),
              ::testing::StartsWith(R"({"htm":"POST","htu":")" + cloud_->https_origin() +
                                    R"(/oauth/token","iat":)"));
  const auto userinfo = cloud_->records("/oauth/userinfo");
  ASSERT_EQ(userinfo.size(), 1u);
  EXPECT_TRUE(userinfo[0].header_values("DPoP").empty());
  EXPECT_THAT(userinfo[0].header_values("Authorization")[0], ::testing::StartsWith("Bearer "));

  const std::string status = setup_status_value(context_, false, "PC").text();
  EXPECT_THAT(status, HasSubstr(R"("displayName":"Ada")"));
  EXPECT_THAT(status, HasSubstr(R"("signedIn":true)"));
  std::lock_guard lock(context_.login_mutex);
  EXPECT_EQ(context_.login.user_sub, "user-42");
  EXPECT_FALSE(context_.login.oauth_state || context_.login.pkce_verifier ||
               context_.login.dpop_key);
}

TEST_F(SignInExchangeTest, ANonceDemandIsAnsweredOnceWithAFreshProof) {
  cloud_->command("signin/set", R"({"requireNonce":true,"nonce":"server-nonce-1"})");
  EXPECT_EQ(callback(context_, authorize()).status, "200 OK") << signin_state();
  const auto proofs = token_proofs();
  ASSERT_EQ(proofs.size(), 2u);
  const std::string first = claims_of(proofs[0]);
  const std::string second = claims_of(proofs[1]);
  EXPECT_THAT(first, ::testing::Not(HasSubstr("nonce")));
  EXPECT_THAT(second, ::testing::EndsWith(R"(,"nonce":"server-nonce-1"})"));
  EXPECT_NE(first.substr(first.find("\"jti\"")).substr(0, 30),
            second.substr(second.find("\"jti\"")).substr(0, 30));
}

TEST_F(SignInExchangeTest, TokenFailuresGiveTheFailurePage) {
  struct Case {
    std::vector<ScriptedAnswer> answers;  // in order
    std::string text;
    std::size_t token_requests;
  };
  const ScriptedAnswer nonce_400{.status = 400, .headers = {{"DPoP-Nonce", "n1"}}, .body = "{}"};
  const Case cases[] = {
      {{nonce_400, nonce_400}, "token HTTP 400 Bad Request", 2},
      {{{.status = 401, .headers = {{"DPoP-Nonce", "n1"}}, .body = "{}"}},
       "token HTTP 401 Unauthorized",
       1},
      {{{.status = 400, .body = "{}"}}, "token HTTP 400 Bad Request", 1},  // no nonce: no retry
      {{{.status = 475, .body = "{}"}}, "token HTTP 475 &lt;unknown status code&gt;", 1},
      {{{.status = 200, .body = R"({"access_token":5})"}}, "missing access_token", 1},
      {{{.status = 200, .body = R"(["access_token"])"}}, "missing access_token", 1},
      {{{.status = 200, .body = "not json"}}, "error decoding response body", 1},
      {{{.status = 200, .body = R"({"access_token":"t"} x)"}}, "error decoding response body", 1},
  };
  for (const auto& c : cases) {
    cloud_->reset();
    for (const auto& answer : c.answers)
      cloud_->script_once("POST", "/oauth/token", answer);
    const SetupResponse response = callback(context_, authorize());
    EXPECT_EQ(response,
              html_response("500 Internal Server Error", "<h3>登录失败：" + c.text + "</h3>"))
        << c.text;
    EXPECT_EQ(cloud_->records("/oauth/token").size(), c.token_requests) << c.text;
    EXPECT_TRUE(cloud_->records("/oauth/userinfo").empty()) << c.text;
  }
  std::lock_guard lock(context_.login_mutex);
  EXPECT_FALSE(context_.login.access_token.has_value());
}

TEST_F(SignInExchangeTest, TheDisplayNameFallsBackFromNameToPreferredUsernameToSubject) {
  struct Case {
    ScriptedAnswer userinfo;
    std::optional<std::string> display_name;  // absent: the failure page
    std::string failure;
  };
  const Case cases[] = {
      {{.body = R"({"sub":"u1","preferred_username":"p"})"}, "p", ""},
      {{.body = R"({"sub":"u1","name":"","preferred_username":"p"})"}, "", ""},
      {{.body = R"({"sub":"u1","name":7,"preferred_username":"p"})"}, "p", ""},
      {{.body = R"({"sub":"u1"})"}, "u1", ""},
      {{.status = 500, .body = R"({"sub":"u2","name":"N"})"}, "N", ""},  // status not judged
      {{.status = 401, .body = R"({"error":"invalid_token"})"}, std::nullopt, "missing sub"},
      {{.body = R"({"sub":5})"}, std::nullopt, "missing sub"},
      {{.body = "<html>"}, std::nullopt, "error decoding response body"},
  };
  for (const auto& c : cases) {
    cloud_->reset();
    cloud_->script_once("GET", "/oauth/userinfo", c.userinfo);
    const SetupResponse response = callback(context_, authorize());
    std::lock_guard lock(context_.login_mutex);
    if (c.display_name) {
      EXPECT_EQ(response.status, "200 OK") << c.userinfo.body;
      EXPECT_EQ(context_.login.display_name, c.display_name) << c.userinfo.body;
    } else {
      EXPECT_EQ(response,
                html_response("500 Internal Server Error", "<h3>登录失败：" + c.failure + "</h3>"))
          << c.userinfo.body;
    }
  }
}

TEST_F(SignInExchangeTest, TheSignInServerRefusesAReplayedCallbackWithoutItsVerifier) {
  // Two callbacks racing with the same state: only one is accepted.
  const std::string query = authorize();
  EXPECT_EQ(callback(context_, query).status, "200 OK");
  EXPECT_EQ(callback(context_, query).status, "400 Bad Request");
  EXPECT_EQ(cloud_->records("/oauth/token").size(), 1u);
}

}  // namespace
}  // namespace zentra::setup::testing
