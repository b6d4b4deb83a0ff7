#include "transport/viewer_verifier.hpp"

#include <algorithm>
#include <utility>

namespace zentra::transport {

base::ByteArray<kEd25519SpkiSize> ed25519_spki(const PublicKey& key) {
  base::ByteArray<kEd25519SpkiSize> out;
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kEd25519SpkiPrefix.size());
  return out;
}

base::SecretBytes ed25519_pkcs8(const base::SecretArray<kEd25519KeySize>& seed) {
  base::SecretBytes out;
  out.reserve(kEd25519Pkcs8Size);
  out.append(kEd25519Pkcs8Prefix);
  out.append(seed.view());
  return out;
}

std::optional<PublicKey> ed25519_key_from_spki(base::ByteView credential) {
  if (credential.size() != kEd25519SpkiSize) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), credential.begin())) {
    return std::nullopt;
  }
  PublicKey key;
  std::copy(credential.begin() + kEd25519SpkiPrefix.size(), credential.end(), key.begin());
  return key;
}

std::expected<PublicKey, std::string> AllowedViewers::verify_viewer_cert(
    base::ByteView end_entity, std::size_t intermediates) const {
  const auto key = ed25519_key_from_spki(end_entity);
  if (!key || intermediates != 0 || !allow_list_contains(*allow_, *key)) {
    return std::unexpected(std::string(kViewerRefusedText));
  }
  return *key;
}

}  // namespace zentra::transport
