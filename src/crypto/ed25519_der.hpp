// The fixed DER forms of Ed25519 keys (RFC 8410): a public key as a
// SubjectPublicKeyInfo and a seed as a PKCS#8 private key. The QUIC transport
// hands its raw-key credentials to GnuTLS in these forms and reads a peer's
// key back out of its SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "crypto/ed25519.hpp"

namespace zentra::crypto {

// Ed25519 SubjectPublicKeyInfo: this prefix, then the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::size_t kEd25519SpkiSize = kEd25519SpkiPrefix.size() + kEd25519PublicKeySize;
// Ed25519 PKCS#8 private key: this prefix, then the 32 seed bytes.
inline constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
inline constexpr std::size_t kEd25519Pkcs8Size = kEd25519Pkcs8Prefix.size() + kEd25519SeedSize;

base::ByteArray<kEd25519SpkiSize> ed25519_spki(const Ed25519PublicKey& key);
base::SecretBytes ed25519_pkcs8(const Ed25519Seed& seed);

// The key inside a 44-byte Ed25519 SubjectPublicKeyInfo; nothing for any
// other credential (another length, another algorithm, an X.509 certificate).
std::optional<Ed25519PublicKey> ed25519_key_from_spki(base::ByteView credential);

}  // namespace zentra::crypto
