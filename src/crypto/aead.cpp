#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace zentra::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes lengths as int: longer input goes through in pieces of at
// most this size, so no length is ever narrowed.
constexpr std::size_t kMaxUpdate = 1u << 30;

constexpr int kTagLength = static_cast<int>(kAeadTagSize);

// Feeds `in` to the cipher; `out` (null for associated data) receives as
// many bytes as it takes, as GCM is a stream mode.
template <class Update>
bool update_in_pieces(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out, base::ByteView in) {
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t piece = std::min(kMaxUpdate, in.size() - at);
    int length = 0;
    if (update(ctx, out == nullptr ? nullptr : out + at, &length, in.data() + at,
               static_cast<int>(piece)) != 1) {
      return false;
    }
    at += piece;
  }
  return true;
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
         update_in_pieces(EVP_EncryptUpdate, ctx.get(), nullptr, associated_data) &&
         update_in_pieces(EVP_EncryptUpdate, ctx.get(), out.data(), plaintext) &&
         EVP_EncryptFinal_ex(ctx.get(), final_block, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength,
                             out.data() + plaintext.size()) == 1;
}

bool aead_open(const AeadKey& key, AeadNonce nonce, base::ByteView associated_data,
               base::ByteView sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  // OpenSSL wants a writable tag buffer.
  base::ByteArray<kAeadTagSize> tag;
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  std::uint8_t final_block[kAeadTagSize];
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         update_in_pieces(EVP_DecryptUpdate, ctx.get(), nullptr, associated_data) &&
         update_in_pieces(EVP_DecryptUpdate, ctx.get(), out.data(), sealed.first(out.size())) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), final_block, &length) == 1;
}

}  // namespace zentra::crypto
