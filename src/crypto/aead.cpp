#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace zentra::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int as_int(std::size_t size) {
  return static_cast<int>(size);
}

}  // namespace

bool aead_seal(const AeadKey& key, AeadNonce nonce, base::ByteView associated_data,
               base::ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  std::uint8_t final_block[kAeadTagSize];
  return ctx &&
         EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                           as_int(associated_data.size())) == 1 &&
         (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                                                 as_int(plaintext.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), final_block, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kAeadTagSize),
                             out.data() + plaintext.size()) == 1;
}

bool aead_open(const AeadKey& key, AeadNonce nonce, base::ByteView associated_data,
               base::ByteView sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  const std::size_t body = out.size();
  // OpenSSL wants a writable tag buffer.
  base::ByteArray<kAeadTagSize> tag;
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  std::uint8_t final_block[kAeadTagSize];
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                           as_int(associated_data.size())) == 1 &&
         (body == 0 ||
          EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), as_int(body)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kAeadTagSize), tag.data()) ==
             1 &&
         EVP_DecryptFinal_ex(ctx.get(), final_block, &length) == 1;
}

}  // namespace zentra::crypto
