// The checks a viewer's TLS credential must pass before the QUIC endpoint
// admits it (the key forms themselves are in crypto/ed25519_der.hpp). Used by
// the endpoint's TLS verifier.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "transport/allow_list.hpp"

namespace zentra::transport {

inline constexpr const char* kViewerRefusedText = "viewer key is not a device of this account";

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
