#include "setup/dpop.hpp"

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/json_value.hpp"
#include "base/random.hpp"
#include "crypto/sha256.hpp"

namespace zentra::setup {
namespace {

using Object = base::JsonValue::Object;

// The public JWK; its members are exactly the ones the thumbprint hashes.
Object public_jwk(const crypto::Ed25519PublicKey& public_key) {
  return Object{{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", base::encode_base64url(public_key)}};
}

std::string encoded_json(const base::JsonValue& value) {
  return base::encode_base64url(base::as_bytes(value.text()));
}

}  // namespace

std::string make_dpop_proof(const crypto::Ed25519SigningKey& key, std::string_view method,
                            std::string_view url, std::optional<std::string_view> nonce) {
  return make_dpop_proof_at(key, method, url, nonce, base::unix_seconds_now(),
                            base::random_array<kDpopJtiBytes>());
}

std::string make_dpop_proof_at(const crypto::Ed25519SigningKey& key, std::string_view method,
                               std::string_view url, std::optional<std::string_view> nonce,
                               std::uint64_t issued_at, const DpopJti& jti) {
  const Object header{{"alg", "EdDSA"}, {"jwk", public_jwk(key.public_key())}, {"typ", "dpop+jwt"}};
  Object claims{{"htm", std::string(method)},
                {"htu", std::string(url)},
                {"iat", issued_at},
                {"jti", base::encode_base64url(jti)}};
  if (nonce) claims.emplace("nonce", std::string(*nonce));

  std::string signing_input = encoded_json(header) + "." + encoded_json(claims);
  const auto signature = key.sign(base::as_bytes(signing_input));
  return signing_input + "." + base::encode_base64url(signature);
}

std::string jwk_thumbprint(const crypto::Ed25519PublicKey& public_key) {
  const std::string canonical = base::JsonValue(public_jwk(public_key)).text();
  return base::encode_base64url(crypto::sha256(base::as_bytes(canonical)));
}

}  // namespace zentra::setup
