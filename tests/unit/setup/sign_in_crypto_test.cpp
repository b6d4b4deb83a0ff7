// PKCE, the DPoP proof and the JWK thumbprint against the RFC vectors and a
// second Ed25519 implementation (libsodium).
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/json_value.hpp"
#include "setup/dpop.hpp"
#include "setup/pkce.hpp"
#include "support/sodium_key.hpp"

namespace zentra::setup {
namespace {

// RFC 8037 appendix A.1: the Ed25519 key of the examples.
constexpr std::string_view kRfc8037Seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kRfc8037X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

crypto::Ed25519SigningKey rfc8037_key() {
  const auto seed = base::decode_base64url(kRfc8037Seed);
  EXPECT_TRUE(seed && seed->size() == crypto::kEd25519SeedSize);
  return crypto::Ed25519SigningKey(
      std::span<const std::uint8_t, crypto::kEd25519SeedSize>(seed->data(), 32));
}

std::string decoded_part(std::string_view part) {
  auto bytes = base::decode_base64url(part);
  EXPECT_TRUE(bytes.has_value()) << part;
  return bytes ? std::string(base::as_chars(*bytes)) : std::string();
}

std::vector<std::string_view> split_jws(std::string_view jws) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = jws.find('.');
    parts.push_back(jws.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    jws.remove_prefix(dot + 1);
  }
}

TEST(Pkce, Rfc7636AppendixB) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAre43FreshCharacters) {
  const auto a = make_pkce_verifier();
  const auto b = make_pkce_verifier();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a.view(), b.view());
  EXPECT_EQ(pkce_challenge(a.view()).size(), 43u);
}

TEST(JwkThumbprint, Rfc8037AppendixA3) {
  const auto key = rfc8037_key();
  EXPECT_EQ(base::encode_base64url(key.public_key()), kRfc8037X);
  EXPECT_EQ(jwk_thumbprint(key.public_key()), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
}

TEST(DpopProof, Rfc8037SigningMatchesAppendixA4) {
  // The signing step of a proof is the JWS signature of RFC 8037 A.4.
  const auto key = rfc8037_key();
  const std::string input = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
  EXPECT_EQ(
      base::encode_base64url(key.sign(base::as_bytes(input))),
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
}

TEST(DpopProof, HeaderAndClaimsAreExactAndTheSignatureVerifiesElsewhere) {
  const auto key = rfc8037_key();
  DpopJti jti;
  for (std::size_t i = 0; i < jti.size(); ++i)
    jti[i] = static_cast<std::uint8_t>(i);
  const std::string url = "https://login.example/oauth/token";

  const std::string proof = make_dpop_proof_at(key, "POST", url, std::nullopt, 1700000000, jti);
  const auto parts = split_jws(proof);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decoded_part(parts[0]),
            std::string(R"({"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":")") +
                std::string(kRfc8037X) + R"("},"typ":"dpop+jwt"})");
  EXPECT_EQ(
      decoded_part(parts[1]),
      R"({"htm":"POST","htu":"https://login.example/oauth/token","iat":1700000000,"jti":"AAECAwQFBgcICQoLDA0ODw"})");
  const auto signature = base::decode_base64url(parts[2]);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 64u);
  const std::string signed_text = std::string(parts[0]) + "." + std::string(parts[1]);
  EXPECT_TRUE(zentra::testing::sodium_verifies(key.public_key(), signed_text, *signature));

  const std::string with_nonce = make_dpop_proof_at(key, "POST", url, "n-1 \"q\"", 0, jti);
  EXPECT_EQ(
      decoded_part(split_jws(with_nonce)[1]),
      R"({"htm":"POST","htu":"https://login.example/oauth/token","iat":0,"jti":"AAECAwQFBgcICQoLDA0ODw","nonce":"n-1 \"q\""})");
}

TEST(DpopProof, EachProofHasAFreshJtiAndTheCurrentTime) {
  const auto key = rfc8037_key();
  const auto before = base::unix_seconds_now();
  const std::string proof_one = make_dpop_proof(key, "POST", "https://a/t", std::nullopt);
  const std::string proof_two = make_dpop_proof(key, "POST", "https://a/t", std::nullopt);
  const auto first = split_jws(proof_one);
  const auto second = split_jws(proof_two);
  const auto after = base::unix_seconds_now();
  const std::string claims_one = decoded_part(first[1]);
  const std::string claims_two = decoded_part(second[1]);
  const auto jti_of = [](const std::string& claims) {
    return claims.substr(claims.find("\"jti\""));
  };
  EXPECT_NE(jti_of(claims_one), jti_of(claims_two));
  EXPECT_EQ(jti_of(claims_one).size(), std::string(R"("jti":"AAECAwQFBgcICQoLDA0ODw"})").size());
  const auto iat_at = claims_one.find("\"iat\":") + 6;
  const auto iat = std::stoull(claims_one.substr(iat_at));
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
}

}  // namespace
}  // namespace zentra::setup
