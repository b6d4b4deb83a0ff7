#include "crypto/ed25519_der.hpp"

#include <algorithm>

namespace zentra::crypto {

base::ByteArray<kEd25519SpkiSize> ed25519_spki(const Ed25519PublicKey& key) {
  base::ByteArray<kEd25519SpkiSize> out;
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kEd25519SpkiPrefix.size());
  return out;
}

base::SecretBytes ed25519_pkcs8(const Ed25519Seed& seed) {
  base::SecretBytes out;
  out.reserve(kEd25519Pkcs8Size);
  out.append(kEd25519Pkcs8Prefix);
  out.append(seed.view());
  return out;
}

std::optional<Ed25519PublicKey> ed25519_key_from_spki(base::ByteView credential) {
  if (credential.size() != kEd25519SpkiSize) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), credential.begin())) {
    return std::nullopt;
  }
  Ed25519PublicKey key;
  std::copy(credential.begin() + kEd25519SpkiPrefix.size(), credential.end(), key.begin());
  return key;
}

}  // namespace zentra::crypto
