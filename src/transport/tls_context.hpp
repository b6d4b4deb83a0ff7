// Internal to the transport: the GnuTLS side of the QUIC connections. One
// context per endpoint holds the credential, the priorities and the peer
// checks; each connection gets its own session from it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/allow_list.hpp"
#include "transport/device_keypair.hpp"
#include "transport/quic_client.hpp"
#include "transport/transport_error.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::detail {

struct ConnCore;

inline constexpr const char* kExporterLabel = "EXPORTER-zentra-v1-binding";
inline constexpr std::size_t kExporterSize = 32;

class TlsContext {
 public:
  // The host: its raw device key, client keys required and checked against
  // `allow`. Fails with `Tls` when the key pair does not belong together.
  static std::expected<std::unique_ptr<TlsContext>, TransportError> server(
      const DeviceKeypair& keys, SharedAllowList allow);
  static std::expected<std::unique_ptr<TlsContext>, TransportError> client(
      const ClientOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for one connection, wired to ngtcp2 through `ref`.
  std::expected<gnutls_session_t, std::string> new_session(ngtcp2_crypto_conn_ref* ref) const;
  bool is_server() const { return server_; }
  // The peer check inside the handshake; 0 admits.
  int verify_peer(gnutls_session_t session, ConnCore& conn) const;

 private:
  TlsContext() = default;

  bool server_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::optional<AllowedViewers> viewers_;
  std::optional<PublicKey> pinned_host_key_;
  std::vector<std::string> alpn_;
};

// The 32 exporter bytes of a finished handshake, or nothing.
std::optional<base::ByteArray<kExporterSize>> export_keying_material(gnutls_session_t session);

}  // namespace zentra::transport::detail
