#include "support/transport/client_credentials.hpp"

#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

#include "base/clock.hpp"
#include "crypto/ed25519_der.hpp"
#include "transport/gnutls_handles.hpp"
#include "transport/quic_connection.hpp"

namespace zentra::transport {
namespace {

using detail::Datum;
using detail::gnutls_text;
using detail::Privkey;
using detail::Pubkey;

// Client variants for the viewers the host must refuse.
constexpr const char* kClientEcdsaPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
constexpr const char* kClientX509Priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

constexpr unsigned kCertValiditySecs = 3600;

struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  X509Key() { gnutls_x509_privkey_init(&key); }
  ~X509Key() { gnutls_x509_privkey_deinit(key); }
  X509Key(const X509Key&) = delete;
  X509Key& operator=(const X509Key&) = delete;
};
struct X509Cert {
  gnutls_x509_crt_t crt = nullptr;
  X509Cert() { gnutls_x509_crt_init(&crt); }
  ~X509Cert() { gnutls_x509_crt_deinit(crt); }
  X509Cert(const X509Cert&) = delete;
  X509Cert& operator=(const X509Cert&) = delete;
};

std::expected<void, TransportError> loaded_or_tls_error(int rc) {
  if (rc < 0) return std::unexpected(TransportError::tls(gnutls_text(rc)));
  return {};
}

std::expected<void, TransportError> set_raw_ecdsa(gnutls_certificate_credentials_t cred) {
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
  return loaded_or_tls_error(rc);
}

std::expected<void, TransportError> set_x509_ed25519(gnutls_certificate_credentials_t cred,
                                                     const DeviceKeypair& keys) {
  const base::SecretBytes pkcs8 = crypto::ed25519_pkcs8(keys.seed);
  const gnutls_datum_t der = detail::datum(pkcs8.view());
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
  return loaded_or_tls_error(rc);
}

// The viewer's judgement of the host: one raw Ed25519 key, the expected one
// when a key is pinned.
int check_host(const std::optional<PublicKey>& pinned, gnutls_session_t session,
               detail::QuicConnection& conn) {
  const auto presented = detail::raw_peer_keys(session);
  const auto key = presented.size() == 1
                       ? crypto::ed25519_key_from_spki({presented[0].data, presented[0].size})
                       : std::nullopt;
  if (!key || (pinned && *key != *pinned)) {
    conn.refuse("host key is not the expected one");
    return -1;
  }
  conn.set_peer_key(*key);
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<detail::TlsContext>, TransportError> client_tls_context(
    const ClientOptions& options) {
  const char* priority = detail::kRawKeyPriority;
  detail::TlsContext::CredentialLoader load;
  switch (options.credential) {
    case ClientCredential::raw_ed25519:
      load = [&](gnutls_certificate_credentials_t cred) {
        return detail::certified_key_from_seed(cred, options.key);
      };
      break;
    case ClientCredential::raw_ecdsa:
      priority = kClientEcdsaPriority;
      load = set_raw_ecdsa;
      break;
    case ClientCredential::x509_ed25519:
      priority = kClientX509Priority;
      load = [&](gnutls_certificate_credentials_t cred) {
        return set_x509_ed25519(cred, options.key);
      };
      break;
  }
  auto check = [host_key = options.host_key](gnutls_session_t session,
                                             detail::QuicConnection& conn) {
    return check_host(host_key, session, conn);
  };
  return detail::TlsContext::make(detail::TlsSide::client, load, priority, options.alpn,
                                  std::move(check));
}

}  // namespace zentra::transport
