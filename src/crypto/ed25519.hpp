// Ed25519 (RFC 8032, no pre-hash) through OpenSSL: the device key made from
// its stored 32-byte seed, signing with it, verification of signatures by
// other keys, and the test whether 32 bytes encode a curve point at all. The
// host-state store signs the registration proof, the roster check verifies,
// the QUIC transport derives its device key pair here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Seed = base::SecretArray<kEd25519SeedSize>;
using Ed25519PublicKey = base::ByteArray<kEd25519PublicKeySize>;
using Ed25519Signature = base::ByteArray<kEd25519SignatureSize>;

// A signing key: the seed (wiped when the key is dropped) and its public key.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(std::span<const std::uint8_t, kEd25519SeedSize> seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(base::ByteView message) const;

 private:
  Ed25519Seed seed_;
  Ed25519PublicKey public_key_;
};

// The public key of a seed.
Ed25519PublicKey ed25519_public_key(std::span<const std::uint8_t, kEd25519SeedSize> seed);

// RFC 8032 verification: the scalar half must be below the group order and
// the recomputed point must encode to the signature's first half.
bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    base::ByteView message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature);

// Whether 32 bytes decompress to a point of the curve (any order, the sign
// bit and a non-reduced y allowed, as decompression itself allows).
bool ed25519_point_decodes(std::span<const std::uint8_t, kEd25519PublicKeySize> encoding);

}  // namespace zentra::crypto
