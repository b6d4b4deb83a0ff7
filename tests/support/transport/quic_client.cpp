#include "support/transport/quic_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/transport/client_core.hpp"
#include "support/transport/client_credentials.hpp"
#include "transport/tls_context.hpp"

namespace zentra::transport {
namespace {

platform::UdpEndpoint client_bind_address(const platform::UdpEndpoint& host) {
  // Same family as the host; loopback hosts are reached from loopback so the
  // path the library records matches every datagram.
  if (host.address().is_loopback()) return {host.address(), 0};
  if (host.address().is_v6()) return {asio::ip::address_v6::any(), 0};
  return {asio::ip::address_v4::any(), 0};
}

}  // namespace

asio::awaitable<std::expected<ClientConnected, TransportError>> connect_to_host(
    asio::any_io_executor executor, asio::ip::udp::endpoint host, ClientOptions options) {
  auto tls = client_tls_context(options);
  if (!tls) co_return std::unexpected(tls.error());
  auto core = std::make_shared<detail::ClientCore>(executor, std::move(*tls), options.config);
  if (auto opened = core->open(client_bind_address(host)); !opened) {
    co_return std::unexpected(opened.error());
  }
  auto conn = core->connect(host);
  if (!conn) {
    core->close(0, {});
    co_return std::unexpected(conn.error());
  }
  // The connection owns its endpoint: the last handle closes the connection,
  // then the endpoint.
  std::shared_ptr<detail::ConnHandle> handle(new detail::ConnHandle(core, *conn),
                                             [](detail::ConnHandle* released) {
                                               const auto endpoint = released->endpoint;
                                               delete released;
                                               endpoint->close(0, {});
                                             });
  Connection connection(handle);

  using Ready = std::expected<void, TransportError>;
  TransportWait<Ready> confirmed(
      [h = handle, core] { return core->poll_connected(*h->conn); },
      [h = handle](const runtime::WakerPtr& w) { detail::arm_connection(*h, w); });
  auto ready = co_await runtime::wait(std::move(confirmed));
  if (!ready) co_return std::unexpected(ready.error());

  auto identity = core->peer_identity(*handle->conn);
  if (!identity) co_return std::unexpected(identity.error());
  co_return ClientConnected{std::move(connection), identity->first, identity->second};
}

asio::awaitable<std::expected<ControlStream, TransportError>> open_stream(Connection& connection) {
  using Output = std::expected<std::int64_t, TransportError>;
  const auto& handle = connection.handle();
  TransportWait<Output> opened(
      [h = handle] { return detail::ClientCore::of(*h).poll_open_stream(*h->conn); },
      [h = handle](const runtime::WakerPtr& w) { detail::arm_connection(*h, w); });
  auto id = co_await runtime::wait(std::move(opened));
  if (!id) co_return std::unexpected(id.error());
  co_return ControlStream{SendStream(handle, *id), RecvStream(handle, *id)};
}

void freeze_connection(const Connection& connection) {
  const auto& handle = *connection.handle();
  detail::ClientCore::of(handle).freeze(*handle.conn);
}

}  // namespace zentra::transport
