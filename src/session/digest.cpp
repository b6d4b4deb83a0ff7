#include "session/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

namespace zentra::session {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

EVP_MD_CTX* md_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(md_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    crypto_failure("SHA-256 init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(md_ctx(ctx_)); }

Sha256& Sha256::update(base::ByteView bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(md_ctx(ctx_), bytes.data(), bytes.size()) != 1) {
    crypto_failure("SHA-256 update");
  }
  return *this;
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_ctx(ctx_), out.data(), &len) != 1 || len != out.size()) {
    crypto_failure("SHA-256 final");
  }
  return out;
}

Digest sha256(base::ByteView bytes) { return Sha256().update(bytes).finish(); }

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
  auto* salt_data = const_cast<std::uint8_t*>(salt.data());
  auto* ikm_data = const_cast<std::uint8_t*>(ikm.data());
  auto* info_data = const_cast<std::uint8_t*>(info.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_data, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm_data, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_data, info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) crypto_failure("HKDF derive");
}

}  // namespace zentra::session
