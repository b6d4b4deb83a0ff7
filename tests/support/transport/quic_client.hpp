// The viewer side of the raw-key QUIC transport. The host never dials out;
// the test viewer and the benchmarks use this to play a viewer against the
// host's endpoint, including viewers the host must refuse (other credential
// kinds, other application protocols). Test-only: built into
// zentra_transport_testing, never into the host.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "transport/connection.hpp"
#include "transport/device_keypair.hpp"
#include "transport/endpoint.hpp"
#include "transport/transport_config.hpp"
#include "transport/transport_error.hpp"

namespace zentra::transport {

enum class ClientCredential {
  raw_ed25519,   // the viewer's own key as a raw public key (a real viewer)
  raw_ecdsa,     // a raw P-256 key made for this connection
  x509_ed25519,  // a self-signed X.509 certificate over the viewer's key
};

struct ClientOptions {
  DeviceKeypair key;
  ClientCredential credential = ClientCredential::raw_ed25519;
  // Offered application protocols; empty offers none.
  std::vector<std::string> alpn = {kAlpn};
  // The host key the viewer expects; any raw Ed25519 host key when absent.
  std::optional<PublicKey> host_key;
  TransportConfig config = quic_transport_config();
};

struct ClientConnected {
  Connection connection;
  PublicKey host_key{};
  session::ChannelBinding binding{};
};

// Connects to `host` and completes the handshake, with the connection's I/O
// on `executor`; the result arrives only
// once the host has confirmed it, so a refused viewer sees the refusal here.
asio::awaitable<std::expected<ClientConnected, TransportError>> connect_to_host(
    asio::any_io_executor executor, asio::ip::udp::endpoint host, ClientOptions options);

// Opens the next bidirectional stream, waiting for stream credit if needed.
asio::awaitable<std::expected<ControlStream, TransportError>> open_stream(Connection& connection);

// Test knob: a frozen connection ignores every datagram and sends nothing,
// like a peer that vanished without closing.
void freeze_connection(const Connection& connection);

}  // namespace zentra::transport
