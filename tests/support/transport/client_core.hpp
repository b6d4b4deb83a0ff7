// The test client's role on the host's QUIC engine: an endpoint of its own
// per connection, which dials the host, opens streams and can play a peer
// that vanished. Used by the QUIC test client only; the host never dials.
// Its calls take the endpoint's lock; its hooks run with it held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "transport/connection_handle.hpp"
#include "transport/endpoint_core.hpp"

namespace zentra::transport::detail {

class ClientCore final : public EndpointCore {
 public:
  ClientCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
             const TransportConfig& config)
      : EndpointCore(executor, std::move(tls), config) {}

  // The engine behind a connection of the test client.
  static ClientCore& of(const ConnHandle& handle);

  // Starts a connection to `remote`.
  std::expected<std::shared_ptr<QuicConnection>, TransportError> connect(
      const platform::UdpEndpoint& remote);
  // Ready once the host confirmed the handshake, or with why it failed.
  std::optional<std::expected<void, TransportError>> poll_connected(QuicConnection& conn);
  std::optional<std::expected<std::int64_t, TransportError>> poll_open_stream(QuicConnection& conn);
  // The host's raw Ed25519 key and the channel binding: `NoPeerKey` or
  // `NoExporter` when either is unavailable.
  std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError> peer_identity(
      QuicConnection& conn);
  // From now on `conn` ignores every datagram and sends nothing.
  void freeze(QuicConnection& conn);

 private:
  void adjust_read_path(const QuicConnection& conn, ngtcp2_path& path) const override;
  void on_confirmed(QuicConnection& conn) override;
};

}  // namespace zentra::transport::detail
