// Internal to the transport: the GnuTLS side of the QUIC connections. One
// context per endpoint holds the credential, the priorities and the peer
// checks; each connection gets its own session from it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/allow_list.hpp"
#include "transport/device_keypair.hpp"
#include "transport/transport_error.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::detail {

struct ConnCore;

inline constexpr const char* kExporterLabel = "EXPORTER-zentra-v1-binding";
inline constexpr std::size_t kExporterSize = 32;

// TLS 1.3 only with the library's default suites and groups; Ed25519 is the
// only signature scheme, raw public keys the only credential type on both
// sides. Compatibility mode stays off: QUIC forbids it.
inline constexpr const char* kRawKeyPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// Loads the seed as the signing key and checks that the stored public key
// is the one it derives; the PKCS#8 copy is wiped on every path.
std::expected<void, TransportError> certified_key_from_seed(gnutls_certificate_credentials_t cred,
                                                            const DeviceKeypair& keys);

class TlsContext {
 public:
  // The host: its raw device key, client keys required and checked against
  // `allow`. Fails with `Tls` when the key pair does not belong together.
  static std::expected<std::unique_ptr<TlsContext>, TransportError> server(
      const DeviceKeypair& keys, SharedAllowList allow);
  // The viewer side (the host never dials; the test client does): `load`
  // puts the credential into the fresh credentials, `priority` goes with it,
  // `alpn` is offered, and the host key is pinned when given.
  using CredentialLoader =
      std::function<std::expected<void, TransportError>(gnutls_certificate_credentials_t)>;
  static std::expected<std::unique_ptr<TlsContext>, TransportError> client(
      const CredentialLoader& load, const char* priority, std::vector<std::string> alpn,
      std::optional<PublicKey> host_key);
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
