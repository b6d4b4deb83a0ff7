#include "setup/sign_in.hpp"

#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "base/percent_encoding.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "setup/dpop.hpp"
#include "setup/pkce.hpp"
#include "setup/query.hpp"
#include "setup/setup_http_client.hpp"
#include "setup/sign_in_pages.hpp"
#include "setup/token_request.hpp"
#include "setup/userinfo.hpp"

namespace zentra::setup {
namespace {

constexpr std::size_t kStateBytes = 16;

std::string query_value(const QueryMap& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::string authorize_url(const base::Settings& settings, std::uint16_t port,
                          std::string_view challenge, std::string_view jkt,
                          std::string_view state) {
  std::string url = settings.sign_in_base_url;
  url += "/oauth/authorize?response_type=code&client_id=";
  url += settings.sign_in_client_id;  // registered text, inserted as it is
  url += "&redirect_uri=" + base::percent_encode(sign_in_redirect_uri(port));
  url += "&scope=" + base::percent_encode(kSignInScope);
  url += "&resource=" + base::percent_encode(settings.account_api_base_url);
  url += "&code_challenge=";
  url += challenge;
  url += "&code_challenge_method=S256&dpop_jkt=";
  url += jkt;
  url += "&state=";
  url += state;
  return url;
}

// What an accepted callback takes out of the session.
struct AcceptedSignIn {
  base::SecretString verifier;
  crypto::Ed25519Seed dpop_seed;
};

// The sign-in in progress when `state` is its state and a code came back;
// it is taken out of the session (state, verifier and key), so the same
// state is never accepted twice.
std::optional<AcceptedSignIn> accept_callback(SetupContext& context, std::string_view state,
                                              std::string_view code) {
  std::lock_guard lock(context.login_mutex);
  LoginSession& login = context.login;
  if (!login.oauth_state || !login.dpop_key || code.empty()) return std::nullopt;
  if (!base::equal_in_constant_time(base::as_bytes(state),
                                    base::as_bytes(login.oauth_state->view()))) {
    return std::nullopt;
  }
  AcceptedSignIn accepted{
      std::exchange(login.pkce_verifier, std::nullopt).value_or(base::SecretString()),
      std::move(*login.dpop_key)};
  login.dpop_key.reset();
  login.oauth_state.reset();
  return accepted;
}

SetupResponse failure_page(const SignInError& error) {
  return html_response(status::kInternalServerError, sign_in_failed_page(error.message()));
}

}  // namespace

std::string sign_in_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

SetupResponse auth_start(SetupContext& context) {
  base::SecretString verifier = make_pkce_verifier();
  const std::string challenge = pkce_challenge(verifier.view());
  const std::string state = base::encode_base64url(base::random_array<kStateBytes>());
  crypto::Ed25519Seed seed;
  base::fill_random(seed.span());
  const std::string jkt = jwk_thumbprint(crypto::ed25519_public_key(seed.view()));
  {
    // A signed-in user stays signed in while the new sign-in runs.
    std::lock_guard lock(context.login_mutex);
    context.login.pkce_verifier = std::move(verifier);
    context.login.oauth_state = base::SecretString(state);
    context.login.dpop_key = std::move(seed);
  }
  const std::string url = authorize_url(context.settings, context.port, challenge, jkt, state);
  return json_response(status::kOk, base::JsonValue::Object{{"url", url}});
}

asio::awaitable<SetupResponse> auth_callback(SetupContext& context, std::string_view query) {
  const QueryMap parameters = parse_query(query);
  const std::string code = query_value(parameters, "code");
  auto accepted = accept_callback(context, query_value(parameters, "state"), code);
  if (!accepted) co_return html_response(status::kBadRequest, std::string(kCallbackRefusedPage));

  const crypto::Ed25519SigningKey dpop_key(accepted->dpop_seed.view());
  accepted->dpop_seed.wipe();
  const std::string redirect_uri = sign_in_redirect_uri(context.port);

  auto client = make_setup_http_client();
  if (!client) co_return failure_page(SignInError::from_http(client.error()));
  auto token = co_await request_token(*client, context.settings, dpop_key,
                                      {code, redirect_uri, accepted->verifier.view()});
  if (!token) co_return failure_page(token.error());
  auto user = co_await fetch_userinfo(*client, context.settings, token->view());
  if (!user) co_return failure_page(user.error());

  {
    std::lock_guard lock(context.login_mutex);
    context.login.access_token = std::move(*token);
    context.login.user_sub = std::move(user->sub);
    context.login.display_name = std::move(user->display_name);
  }
  co_return html_response(status::kOk, std::string(kSignedInPage));
}

}  // namespace zentra::setup
