// The test client's TLS side: the viewer's own raw Ed25519 key, or one of the
// credential kinds the host must refuse (a raw P-256 key, an X.509
// certificate). Used by the QUIC test client only.
#pragma once

#include <expected>
#include <memory>

#include "support/transport/quic_client.hpp"
#include "transport/tls_context.hpp"
#include "transport/transport_error.hpp"

namespace zentra::transport {

std::expected<std::unique_ptr<detail::TlsContext>, TransportError> client_tls_context(
    const ClientOptions& options);

}  // namespace zentra::transport
