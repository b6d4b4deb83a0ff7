#include "setup/pkce.hpp"

#include "base/base64.hpp"
#include "base/random.hpp"
#include "crypto/sha256.hpp"

namespace zentra::setup {
namespace {

constexpr std::size_t kVerifierBytes = 32;

}  // namespace

base::SecretString make_pkce_verifier() {
  base::SecretArray<kVerifierBytes> bytes;
  base::fill_random(bytes.span());
  return base::SecretString(base::encode_base64url(bytes.view()));
}

std::string pkce_challenge(std::string_view verifier) {
  return base::encode_base64url(crypto::sha256(base::as_bytes(verifier)));
}

}  // namespace zentra::setup
