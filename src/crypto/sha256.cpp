#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include "crypto/library_failure.hpp"

namespace zentra::crypto {
namespace {

EVP_MD_CTX* md_ctx(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(md_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    library_failure("SHA-256 init");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(md_ctx(ctx_));
}

Sha256& Sha256::update(base::ByteView bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(md_ctx(ctx_), bytes.data(), bytes.size()) != 1) {
    library_failure("SHA-256 update");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  finish(out);
  return out;
}

void Sha256::finish(std::span<std::uint8_t, kSha256Size> out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_ctx(ctx_), out.data(), &len) != 1 || len != out.size()) {
    library_failure("SHA-256 final");
  }
}

Sha256Digest sha256(base::ByteView bytes) {
  return Sha256().update(bytes).finish();
}

}  // namespace zentra::crypto
