// DPoP (RFC 9449) with an Ed25519 key: the proof sent with the token request
// and the key's JWK thumbprint (RFC 7638) that binds the authorization code
// to the key. The sign-in routes use them.
//
// A proof is a compact JWS: the header {"alg":"EdDSA","jwk":{"crv":"Ed25519",
// "kty":"OKP","x":...},"typ":"dpop+jwt"}, the claims {"htm","htu","iat","jti"}
// and "nonce" when the server asked for one, and the Ed25519 signature, each
// part base64url without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace zentra::setup {

inline constexpr std::size_t kDpopJtiBytes = 16;
using DpopJti = base::ByteArray<kDpopJtiBytes>;

// A proof for `method` on `url`, issued now with a fresh random "jti".
std::string make_dpop_proof(const crypto::Ed25519SigningKey& key, std::string_view method,
                            std::string_view url, std::optional<std::string_view> nonce);

// The same with the issue time (Unix seconds) and the "jti" bytes given.
std::string make_dpop_proof_at(const crypto::Ed25519SigningKey& key, std::string_view method,
                               std::string_view url, std::optional<std::string_view> nonce,
                               std::uint64_t issued_at, const DpopJti& jti);

// base64url SHA-256 of {"crv":"Ed25519","kty":"OKP","x":"<public key>"}.
std::string jwk_thumbprint(const crypto::Ed25519PublicKey& public_key);

}  // namespace zentra::setup
