#include "session/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zentra::session {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

EVP_MD_CTX* md_ctx(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(md_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    crypto_failure("SHA-256 init");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(md_ctx(ctx_));
}

Sha256& Sha256::update(base::ByteView bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(md_ctx(ctx_), bytes.data(), bytes.size()) != 1) {
    crypto_failure("SHA-256 update");
  }
  return *this;
}

Digest Sha256::finish() {
  Digest out{};
  finish(out);
  return out;
}

void Sha256::finish(std::span<std::uint8_t, kDigestSize> out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_ctx(ctx_), out.data(), &len) != 1 || len != out.size()) {
    crypto_failure("SHA-256 final");
  }
}

Digest sha256(base::ByteView bytes) {
  return Sha256().update(bytes).finish();
}

base::SecretArray<kDigestSize> hmac_sha256(base::ByteView key, base::ByteView message) {
  base::SecretArray<kDigestSize> out;
  unsigned int len = 0;
  // OpenSSL takes a null key pointer as "no key"; an empty key must still be a key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &len) == nullptr ||
      len != kDigestSize) {
    crypto_failure("HMAC-SHA256");
  }
  return out;
}

void hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info,
                 std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) crypto_failure("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) crypto_failure("HKDF context");

  char digest_name[] = "SHA256";
  // An absent salt is the RFC's "string of HashLen zeros", which is what an
  // empty salt means; OpenSSL refuses a zero-length salt parameter.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) crypto_failure("HKDF derive");
}

}  // namespace zentra::session
