// PKCE (RFC 7636, method S256) for the sign-in: a fresh verifier of 32 random
// bytes in base64url (43 characters) and its challenge, the base64url
// SHA-256 of the verifier's ASCII text.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace zentra::setup {

base::SecretString make_pkce_verifier();
std::string pkce_challenge(std::string_view verifier);

}  // namespace zentra::setup
