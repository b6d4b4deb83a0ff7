// The ngtcp2 callbacks every QUIC connection installs. Each is a thin
// forward to the QuicConnection its user data points at, which the library
// calls with the endpoint's lock held (inside a read, a write or a timer).
// A role adds its own on top (the server's client Initial, the client's Retry).
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace zentra::transport::detail {

ngtcp2_callbacks connection_callbacks();

// The library connection behind a TLS session's reference.
ngtcp2_conn* native_of_ref(ngtcp2_crypto_conn_ref* ref);

}  // namespace zentra::transport::detail
