// The token request of the sign-in callback: the authorization code, the
// PKCE verifier and a DPoP proof sent to "{sign-in}/oauth/token". A first
// answer of 400 with a "DPoP-Nonce" header is answered once more with a new
// proof carrying that nonce; any other answer is final.
#pragma once

#include <expected>
#include <string_view>

#include "base/secret.hpp"
#include "base/settings.hpp"
#include "crypto/ed25519.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "setup/sign_in_error.hpp"

namespace zentra::setup {

struct TokenRequest {
  std::string_view code;
  std::string_view redirect_uri;
  std::string_view code_verifier;
};

// The access token of a 2xx answer whose JSON body has a string
// "access_token".
asio::awaitable<std::expected<base::SecretString, SignInError>> request_token(
    const http::HttpClient& client, const base::Settings& settings,
    const crypto::Ed25519SigningKey& dpop_key, TokenRequest request);

}  // namespace zentra::setup
