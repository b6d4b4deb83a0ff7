#include "crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "crypto/library_failure.hpp"

namespace zentra::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BigNumContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

[[noreturn]] void crypto_broken() {
  library_failure("Ed25519");
}

PKey private_key(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  if (!key) crypto_broken();
  return key;
}

BigNum new_bignum() {
  BigNum n(BN_new(), BN_free);
  if (!n) crypto_broken();
  return n;
}

}  // namespace

Ed25519PublicKey ed25519_public_key(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  const PKey key = private_key(seed);
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    crypto_broken();
  }
  return out;
}

Ed25519SigningKey::Ed25519SigningKey(std::span<const std::uint8_t, kEd25519SeedSize> seed)
    : seed_(seed), public_key_(ed25519_public_key(seed)) {}

Ed25519Signature Ed25519SigningKey::sign(base::ByteView message) const {
  const PKey key = private_key(seed_.view());
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Ed25519Signature out{};
  std::size_t length = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    crypto_broken();
  }
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    base::ByteView message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
  PKey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool ed25519_point_decodes(std::span<const std::uint8_t, kEd25519PublicKeySize> encoding) {
  // y is the low 255 bits (little-endian); x is recovered from
  // x^2 = (y^2 - 1) / (d y^2 + 1) mod p, which has a solution exactly when
  // (y^2 - 1)(d y^2 + 1) is a square (the denominator is never zero).
  constexpr unsigned kFieldBits = 255;
  constexpr BN_ULONG kPrimeOffset = 19;
  constexpr BN_ULONG kDNumerator = 121665;
  constexpr BN_ULONG kDDenominator = 121666;
  constexpr std::uint8_t kSignBitMask = 0x7F;

  BigNumContext ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) crypto_broken();
  BigNum p = new_bignum(), d = new_bignum(), y = new_bignum(), y2 = new_bignum(), u = new_bignum(),
         v = new_bignum(), t = new_bignum();
  base::ByteArray<kEd25519PublicKeySize> y_bytes;
  std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
  y_bytes.back() &= kSignBitMask;
  const bool ok =
      BN_set_bit(p.get(), kFieldBits) == 1 && BN_sub_word(p.get(), kPrimeOffset) == 1 &&
      // d = -121665 / 121666
      BN_set_word(t.get(), kDDenominator) == 1 &&
      BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
      BN_mul_word(d.get(), kDNumerator) == 1 && BN_mod(d.get(), d.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1 &&
      BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) != nullptr &&
      BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
      BN_copy(u.get(), y2.get()) != nullptr && BN_sub_word(u.get(), 1) == 1 &&
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
      BN_add_word(v.get(), 1) == 1 &&
      BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;
  if (!ok) crypto_broken();
  const int symbol = BN_kronecker(t.get(), p.get(), ctx.get());
  if (symbol == -2) crypto_broken();
  return symbol != -1;
}

}  // namespace zentra::crypto
