#include "transport/tls_context.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "crypto/ed25519_der.hpp"
#include "transport/endpoint.hpp"
#include "transport/gnutls_handles.hpp"
#include "transport/quic_connection.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::detail {
namespace {

constexpr const char* kMismatchText = "device public key does not match its seed";

int verify_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicConnection*>(ref->user_data)->verify_peer(session);
}

// The host's judgement of a viewer: the application protocol, then the key.
int check_viewer(const AllowedViewers& viewers, gnutls_session_t session, QuicConnection& conn) {
  // A missing ALPN passes the library's mandatory check; QUIC requires one.
  gnutls_datum_t selected{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      base::as_chars({selected.data, selected.size}) != kAlpn) {
    conn.refuse("no application protocol");
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  const auto presented = raw_peer_keys(session);
  if (presented.empty()) {
    conn.refuse(kViewerRefusedText);
    return -1;
  }
  auto admitted =
      viewers.verify_viewer_cert({presented[0].data, presented[0].size}, presented.size() - 1);
  if (!admitted) {
    conn.refuse(admitted.error());
    return -1;
  }
  conn.set_peer_key(*admitted);
  return 0;
}

}  // namespace

std::expected<void, TransportError> certified_key_from_seed(gnutls_certificate_credentials_t cred,
                                                            const DeviceKeypair& keys) {
  const base::SecretBytes pkcs8 = crypto::ed25519_pkcs8(keys.seed);
  const gnutls_datum_t der = datum(pkcs8.view());
  Privkey priv;
  int rc = gnutls_privkey_import_x509_raw(priv.key, &der, GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  Pubkey pub;
  Datum spki;
  if (gnutls_pubkey_import_privkey(pub.key, priv.key, 0, 0) < 0 ||
      gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &spki.d) < 0) {
    return std::unexpected(TransportError::tls_general(kMismatchText));
  }
  const auto expected_spki = crypto::ed25519_spki(keys.public_key);
  const auto derived = crypto::ed25519_key_from_spki(spki.view());
  if (!derived || *derived != keys.public_key) {
    return std::unexpected(TransportError::tls_general(kMismatchText));
  }
  const gnutls_datum_t spki_der = datum(expected_spki);
  rc = gnutls_certificate_set_rawpk_key_mem(cred, &spki_der, &der, GNUTLS_X509_FMT_DER, nullptr, 0,
                                            nullptr, 0, 0);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  return {};
}

TlsContext::~TlsContext() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::unique_ptr<TlsContext>, TransportError> TlsContext::server(
    const DeviceKeypair& keys, SharedAllowList allow) {
  auto load = [&keys](gnutls_certificate_credentials_t cred) {
    return certified_key_from_seed(cred, keys);
  };
  auto check = [viewers = AllowedViewers(std::move(allow))](gnutls_session_t session,
                                                            QuicConnection& conn) {
    return check_viewer(viewers, session, conn);
  };
  return make(TlsSide::server, load, kRawKeyPriority, {kAlpn}, std::move(check));
}

std::expected<std::unique_ptr<TlsContext>, TransportError> TlsContext::make(
    TlsSide side, const CredentialLoader& load, const char* priority, std::vector<std::string> alpn,
    PeerCheck check) {
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = side == TlsSide::server;
  ctx->check_ = std::move(check);
  ctx->alpn_ = std::move(alpn);
  int rc = gnutls_certificate_allocate_credentials(&ctx->credentials_);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  if (auto loaded = load(ctx->credentials_); !loaded) return std::unexpected(loaded.error());
  gnutls_certificate_set_verify_function(ctx->credentials_, verify_callback);
  rc = gnutls_priority_init(&ctx->priority_, priority, nullptr);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  return ctx;
}

std::expected<gnutls_session_t, std::string> TlsContext::new_session(
    ngtcp2_crypto_conn_ref* ref) const {
  gnutls_session_t session = nullptr;
  // No tickets: a resumed handshake carries no client key and would skip the
  // allow-list. No early data either.
  const unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                         GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  int rc = gnutls_init(&session, flags);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  auto fail = [&](int code) {
    gnutls_deinit(session);
    return std::unexpected(gnutls_text(code));
  };
  if ((rc = gnutls_priority_set(session, priority_)) < 0) return fail(rc);
  rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session)
               : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rc != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0)
    return fail(rc);
  if (server_) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  if (!alpn_.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : alpn_)
      protocols.push_back(datum(base::as_bytes(p)));
    rc = gnutls_alpn_set_protocols(session, protocols.data(),
                                   static_cast<unsigned>(protocols.size()),
                                   server_ ? GNUTLS_ALPN_MANDATORY : 0);
    if (rc < 0) return fail(rc);
  }
  gnutls_session_set_ptr(session, ref);
  return session;
}

int TlsContext::verify_peer(gnutls_session_t session, QuicConnection& conn) const {
  return check_(session, conn);
}

std::span<const gnutls_datum_t> raw_peer_keys(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return {};
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr) return {};
  return {peers, count};
}

std::optional<base::ByteArray<kExporterSize>> export_keying_material(gnutls_session_t session) {
  base::ByteArray<kExporterSize> out;
  const int rc = gnutls_prf_rfc5705(session, std::strlen(kExporterLabel), kExporterLabel, 0,
                                    nullptr, out.size(), reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::nullopt;
  return out;
}

}  // namespace zentra::transport::detail
