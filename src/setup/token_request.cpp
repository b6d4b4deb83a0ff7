#include "setup/token_request.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "setup/dpop.hpp"
#include "setup/form_encoding.hpp"
#include "setup/json_members.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kTokenPath = "/oauth/token";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kAccessToken = "access_token";
constexpr std::uint16_t kNonceStatus = 400;
constexpr int kMaxAttempts = 2;

// A nonce the server may hand out: visible ASCII, spaces and tabs only.
bool is_usable_nonce(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

void wipe(std::string& text) {
  base::secure_wipe(text.data(), text.size());
}

// Wipes a text that held a secret when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace

asio::awaitable<std::expected<base::SecretString, SignInError>> request_token(
    const http::HttpClient& client, const base::Settings& settings,
    const crypto::Ed25519SigningKey& dpop_key, TokenRequest request) {
  const std::string token_url = settings.sign_in_base_url + std::string(kTokenPath);
  const std::array<FormField, 6> fields = {{
      {"grant_type", "authorization_code"},
      {"client_id", settings.sign_in_client_id},
      {"code", request.code},
      {"redirect_uri", request.redirect_uri},
      {"code_verifier", request.code_verifier},
      {"resource", settings.account_api_base_url},
  }};
  // The form holds the PKCE verifier and the answer the access token: both
  // are wiped whichever way the request ends.
  std::string body = form_urlencode(fields);
  const WipeOnExit wipe_body(body);

  std::optional<std::string> nonce;
  std::optional<http::Response> response;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    http::Request post{.method = std::string(kPost), .url = token_url, .body = body};
    post.headers.push_back(
        http::make_header("DPoP", make_dpop_proof(dpop_key, kPost, token_url, nonce)));
    post.headers.push_back(http::make_header("Content-Type", kFormContentType));
    auto answer = co_await client.send(std::move(post));
    if (!answer) co_return std::unexpected(SignInError::from_http(answer.error()));
    if (attempt == 1 && answer->status == kNonceStatus) {
      if (auto offered = answer->header("DPoP-Nonce"); offered && is_usable_nonce(*offered)) {
        nonce = std::move(*offered);
        wipe(answer->body);
        continue;
      }
    }
    response = std::move(*answer);
    break;
  }
  const WipeOnExit wipe_answer(response->body);
  if (!response->is_success())
    co_return std::unexpected(SignInError::token_status(response->status));

  constexpr std::array<std::string_view, 1> kWanted = {kAccessToken};
  auto members = read_string_members(response->body, kWanted);
  if (!members)
    co_return std::unexpected(
        SignInError::from_http(http::HttpError::decode(members.error().message())));
  auto token = members->find(kAccessToken);
  if (token == members->end()) co_return std::unexpected(SignInError::missing_access_token());
  co_return std::move(token->second);
}

}  // namespace zentra::setup
