#include "transport/tls_context.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "base/clock.hpp"
#include "transport/quic_core.hpp"
#include "crypto/ed25519_der.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::detail {
namespace {

// TLS 1.3 only with the library's default suites and groups; Ed25519 is the
// only signature scheme, raw public keys the only credential type on both
// sides. Compatibility mode stays off: QUIC forbids it.
constexpr const char* kServerPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// Client variants for the viewers the host must refuse.
constexpr const char* kClientEcdsaPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
constexpr const char* kClientX509Priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

constexpr const char* kMismatchText = "device public key does not match its seed";
constexpr unsigned kCertValiditySecs = 3600;

gnutls_datum_t datum(base::ByteView bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::string gnutls_text(int rc) {
  return gnutls_strerror(rc);
}

// Owned GnuTLS objects, released on every path.
struct Privkey {
  gnutls_privkey_t key = nullptr;
  Privkey() { gnutls_privkey_init(&key); }
  ~Privkey() { gnutls_privkey_deinit(key); }
};
struct Pubkey {
  gnutls_pubkey_t key = nullptr;
  Pubkey() { gnutls_pubkey_init(&key); }
  ~Pubkey() { gnutls_pubkey_deinit(key); }
};
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  X509Key() { gnutls_x509_privkey_init(&key); }
  ~X509Key() { gnutls_x509_privkey_deinit(key); }
};
struct X509Cert {
  gnutls_x509_crt_t crt = nullptr;
  X509Cert() { gnutls_x509_crt_init(&crt); }
  ~X509Cert() { gnutls_x509_crt_deinit(crt); }
};
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data != nullptr) {
      base::secure_wipe(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  base::ByteView view() const { return {d.data, d.size}; }
};

int verify_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* conn = static_cast<ConnCore*>(ref->user_data);
  return conn->endpoint.tls().verify_peer(session, *conn);
}

// Loads the seed as the signing key and checks that the stored public key
// is the one it derives; the PKCS#8 copy is wiped on every path.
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

std::expected<void, std::string> set_raw_ecdsa(gnutls_certificate_credentials_t cred) {
  X509Key key;
  int rc = gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  Datum pkcs8;
  if (rc >= 0) {
    rc = gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                           &pkcs8.d);
  }
  Privkey priv;
  Pubkey pub;
  Datum spki;
  if (rc >= 0) rc = gnutls_privkey_import_x509(priv.key, key.key, 0);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub.key, priv.key, 0, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &spki.d);
  if (rc >= 0) {
    rc = gnutls_certificate_set_rawpk_key_mem(cred, &spki.d, &pkcs8.d, GNUTLS_X509_FMT_DER, nullptr,
                                              0, nullptr, 0, 0);
  }
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  return {};
}

std::expected<void, std::string> set_x509_ed25519(gnutls_certificate_credentials_t cred,
                                                  const DeviceKeypair& keys) {
  const base::SecretBytes pkcs8 = crypto::ed25519_pkcs8(keys.seed);
  const gnutls_datum_t der = datum(pkcs8.view());
  X509Key key;
  X509Cert cert;
  constexpr unsigned char kSerial[] = {1};
  constexpr const char* kName = "viewer";
  int rc = gnutls_x509_privkey_import_pkcs8(key.key, &der, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  const auto now = static_cast<time_t>(base::unix_seconds_now());
  if (rc >= 0) rc = gnutls_x509_crt_set_version(cert.crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(cert.crt, kSerial, sizeof(kSerial));
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(cert.crt, now - kCertValiditySecs);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(cert.crt, now + kCertValiditySecs);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                       std::strlen(kName));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(cert.crt, key.key);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0);
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(cred, &cert.crt, 1, key.key);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  return {};
}

}  // namespace

TlsContext::~TlsContext() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::unique_ptr<TlsContext>, TransportError> TlsContext::server(
    const DeviceKeypair& keys, SharedAllowList allow) {
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = true;
  ctx->viewers_.emplace(std::move(allow));
  ctx->alpn_ = {kAlpn};
  int rc = gnutls_certificate_allocate_credentials(&ctx->credentials_);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  if (auto loaded = certified_key_from_seed(ctx->credentials_, keys); !loaded) {
    return std::unexpected(loaded.error());
  }
  gnutls_certificate_set_verify_function(ctx->credentials_, verify_callback);
  rc = gnutls_priority_init(&ctx->priority_, kServerPriority, nullptr);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  return ctx;
}

std::expected<std::unique_ptr<TlsContext>, TransportError> TlsContext::client(
    const ClientOptions& options) {
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  ctx->pinned_host_key_ = options.host_key;
  ctx->alpn_ = options.alpn;
  int rc = gnutls_certificate_allocate_credentials(&ctx->credentials_);
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  const char* priority = kServerPriority;
  std::expected<void, std::string> loaded;
  switch (options.credential) {
    case ClientCredential::raw_ed25519:
      if (auto own = certified_key_from_seed(ctx->credentials_, options.key); !own) {
        return std::unexpected(own.error());
      }
      break;
    case ClientCredential::raw_ecdsa:
      priority = kClientEcdsaPriority;
      loaded = set_raw_ecdsa(ctx->credentials_);
      break;
    case ClientCredential::x509_ed25519:
      priority = kClientX509Priority;
      loaded = set_x509_ed25519(ctx->credentials_, options.key);
      break;
  }
  if (!loaded) return std::unexpected(TransportError::tls(loaded.error()));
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

int TlsContext::verify_peer(gnutls_session_t session, ConnCore& conn) const {
  if (server_) {
    // A missing ALPN passes the library's mandatory check; QUIC requires one.
    gnutls_datum_t selected{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
        base::as_chars({selected.data, selected.size}) != kAlpn) {
      conn.refusal = "no application protocol";
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  // The priorities do not stop a client from sending X.509: check the type.
  const bool raw = gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
  if (server_) {
    if (!raw || peers == nullptr || count == 0) {
      conn.refusal = kViewerRefusedText;
      return -1;
    }
    auto admitted = viewers_->verify_viewer_cert({peers[0].data, peers[0].size}, count - 1);
    if (!admitted) {
      conn.refusal = admitted.error();
      return -1;
    }
    conn.peer_key = *admitted;
    return 0;
  }
  const auto key = raw && peers != nullptr && count == 1
                       ? crypto::ed25519_key_from_spki({peers[0].data, peers[0].size})
                       : std::nullopt;
  if (!key || (pinned_host_key_ && *key != *pinned_host_key_)) {
    conn.refusal = "host key is not the expected one";
    return -1;
  }
  conn.peer_key = *key;
  return 0;
}

std::optional<base::ByteArray<kExporterSize>> export_keying_material(gnutls_session_t session) {
  base::ByteArray<kExporterSize> out;
  const int rc = gnutls_prf_rfc5705(session, std::strlen(kExporterLabel), kExporterLabel, 0,
                                    nullptr, out.size(), reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::nullopt;
  return out;
}

}  // namespace zentra::transport::detail
