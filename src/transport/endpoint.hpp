// The host's QUIC server endpoint: TLS 1.3 with raw Ed25519 keys on both
// sides, ALPN "zentra/1", viewers admitted only when their key is in the
// shared AllowList. The network service binds one on loopback and maybe one
// on the LAN; the accept loops take viewers from it with `accept_connection`.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/asio.hpp"
#include "transport/allow_list.hpp"
#include "transport/connection.hpp"
#include "transport/device_keypair.hpp"
#include "transport/transport_config.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport {

inline constexpr const char* kAlpn = "zentra/1";

namespace detail {
class ServerCore;
}
// The tests' way in to the endpoint's internals (tests/support/transport).
class EndpointProbe;

class ServerEndpoint {
 public:
  // Nothing when the endpoint is closed and will accept no more; otherwise
  // the next admitted viewer or why one attempt failed.
  using AcceptOutput = std::optional<std::expected<Connected, TransportError>>;

  explicit ServerEndpoint(std::shared_ptr<detail::ServerCore> core);
  ServerEndpoint(ServerEndpoint&&) noexcept = default;
  ServerEndpoint& operator=(ServerEndpoint&& other) noexcept;
  ServerEndpoint(const ServerEndpoint&) = delete;
  ServerEndpoint& operator=(const ServerEndpoint&) = delete;
  // Dropping the endpoint closes it with code 0 and an empty reason.
  ~ServerEndpoint();

  std::expected<asio::ip::udp::endpoint, TransportError> local_address() const;
  // Closes every connection with `code` and `reason`, then the socket.
  void close(std::uint64_t code, std::string_view reason);
  // A select branch yielding what `accept_connection` returns.
  TransportWait<AcceptOutput> accept() const;
  // Connections currently in handshake (for tests and diagnostics).
  std::size_t pending_handshakes() const;
  // Reads the statistics of the admitted connections; it does not keep the
  // endpoint alive, so it may outlive a moved or closed endpoint.
  StatsReader stats_reader() const;

 private:
  friend class EndpointProbe;
  std::shared_ptr<detail::ServerCore> core_;
};

// Builds the endpoint bound on `address`. Errors: `Tls` (key pair or TLS
// configuration), `QuicSetup`, `Io` (the bind). Nothing stays bound on error.
std::expected<ServerEndpoint, TransportError> build_server_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& address,
    const DeviceKeypair& keys, SharedAllowList allow,
    const TransportConfig& config = quic_transport_config());

// The next admitted viewer; see ServerEndpoint::AcceptOutput.
asio::awaitable<ServerEndpoint::AcceptOutput> accept_connection(ServerEndpoint& endpoint);

struct BoundEndpoint {
  ServerEndpoint endpoint;
  std::uint16_t port = 0;
};

inline constexpr std::uint16_t kLanPort = 47000;

// The loopback listener on 127.0.0.1 with a port the system chooses.
std::expected<BoundEndpoint, TransportError> bind_loopback_endpoint(
    const asio::any_io_executor& executor, const DeviceKeypair& keys, SharedAllowList allow);
// The LAN listener on 0.0.0.0 and `port` (0: the system chooses).
std::expected<BoundEndpoint, TransportError> bind_lan_endpoint(
    const asio::any_io_executor& executor, const DeviceKeypair& keys, SharedAllowList allow,
    std::uint16_t port);

}  // namespace zentra::transport
