// Internal to the transport: owned GnuTLS objects released on every path,
// and the small conversions around them. The TLS context and the test
// client's credentials use them.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::transport::detail {

inline gnutls_datum_t datum(base::ByteView bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

inline std::string gnutls_text(int rc) {
  return gnutls_strerror(rc);
}

struct Privkey {
  gnutls_privkey_t key = nullptr;
  Privkey() { gnutls_privkey_init(&key); }
  ~Privkey() { gnutls_privkey_deinit(key); }
  Privkey(const Privkey&) = delete;
  Privkey& operator=(const Privkey&) = delete;
};
struct Pubkey {
  gnutls_pubkey_t key = nullptr;
  Pubkey() { gnutls_pubkey_init(&key); }
  ~Pubkey() { gnutls_pubkey_deinit(key); }
  Pubkey(const Pubkey&) = delete;
  Pubkey& operator=(const Pubkey&) = delete;
};
// Library-allocated output, wiped before it is freed (it may hold a key).
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  ~Datum() {
    if (d.data != nullptr) {
      base::secure_wipe(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  base::ByteView view() const { return {d.data, d.size}; }
};

}  // namespace zentra::transport::detail
