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
#include <span>
#include <string>
#include <vector>

#include "transport/allow_list.hpp"
#include "transport/device_keypair.hpp"
#include "transport/transport_error.hpp"

namespace zentra::transport::detail {

class QuicConnection;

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

enum class TlsSide { server, client };

class TlsContext {
 public:
  // Puts the endpoint's credential into the fresh credentials.
  using CredentialLoader =
      std::function<std::expected<void, TransportError>(gnutls_certificate_credentials_t)>;
  // The peer check inside every handshake: 0 admits (recording the peer's
  // key on `conn`); a refusal records its reason on `conn` and returns
  // nonzero.
  using PeerCheck = std::function<int(gnutls_session_t session, QuicConnection& conn)>;

  // The host: its raw device key, client keys required and checked against
  // `allow`. Fails with `Tls` when the key pair does not belong together.
  static std::expected<std::unique_ptr<TlsContext>, TransportError> server(
      const DeviceKeypair& keys, SharedAllowList allow);
  // Either side: `load` provides the credential, `priority` goes with it,
  // `alpn` is offered (required of a client by a server) and `check` judges
  // the peer.
  static std::expected<std::unique_ptr<TlsContext>, TransportError> make(
      TlsSide side, const CredentialLoader& load, const char* priority,
      std::vector<std::string> alpn, PeerCheck check);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for one connection, wired to ngtcp2 through `ref`.
  std::expected<gnutls_session_t, std::string> new_session(ngtcp2_crypto_conn_ref* ref) const;
  // The peer check inside the handshake; 0 admits.
  int verify_peer(gnutls_session_t session, QuicConnection& conn) const;

 private:
  TlsContext() = default;

  bool server_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  PeerCheck check_;
  std::vector<std::string> alpn_;
};

// The raw public keys the peer presented (end entity first); none when it
// sent none or another credential type, which the priorities do not stop.
std::span<const gnutls_datum_t> raw_peer_keys(gnutls_session_t session);

// The 32 exporter bytes of a finished handshake, or nothing.
std::optional<base::ByteArray<kExporterSize>> export_keying_material(gnutls_session_t session);

}  // namespace zentra::transport::detail
