// The checks a viewer's TLS credential must pass before the QUIC endpoint
// admits it, and the fixed Ed25519 key encodings behind them. Used by the
// endpoint's TLS verifier and, for the host key, by the test viewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "transport/allow_list.hpp"

namespace zentra::transport {

// Ed25519 SubjectPublicKeyInfo (RFC 8410): this prefix, then the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::size_t kEd25519SpkiSize = kEd25519SpkiPrefix.size() + kEd25519KeySize;
// Ed25519 PKCS#8 private key: this prefix, then the 32 seed bytes.
inline constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
inline constexpr std::size_t kEd25519Pkcs8Size = kEd25519Pkcs8Prefix.size() + kEd25519KeySize;

inline constexpr const char* kViewerRefusedText = "viewer key is not a device of this account";

base::ByteArray<kEd25519SpkiSize> ed25519_spki(const PublicKey& key);
base::SecretBytes ed25519_pkcs8(const base::SecretArray<kEd25519KeySize>& seed);

// The key inside a 44-byte Ed25519 SubjectPublicKeyInfo; nothing for any
// other credential (another length, another algorithm, an X.509 certificate).
std::optional<PublicKey> ed25519_key_from_spki(base::ByteView credential);

// The check of viewer credentials that the host's TLS server runs inside
// every handshake, against the cycle's shared allow list (read at each
// handshake, so later changes apply to later handshakes).
class AllowedViewers {
 public:
  explicit AllowedViewers(SharedAllowList allow) : allow_(std::move(allow)) {}

  // Admits a viewer whose end-entity credential is an Ed25519 key in the
  // allow list, presented without intermediates; otherwise the refusal text.
  std::expected<PublicKey, std::string> verify_viewer_cert(base::ByteView end_entity,
                                                           std::size_t intermediates) const;
  const SharedAllowList& allow() const { return allow_; }

 private:
  SharedAllowList allow_;
};

}  // namespace zentra::transport
