#include "transport/viewer_verifier.hpp"

#include <utility>

#include "crypto/ed25519_der.hpp"

namespace zentra::transport {

std::expected<PublicKey, std::string> AllowedViewers::verify_viewer_cert(
    base::ByteView end_entity, std::size_t intermediates) const {
  const auto key = crypto::ed25519_key_from_spki(end_entity);
  if (!key || intermediates != 0 || !allow_list_contains(*allow_, *key)) {
    return std::unexpected(std::string(kViewerRefusedText));
  }
  return *key;
}

}  // namespace zentra::transport
