#include "transport/endpoint.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/server_core.hpp"
#include "transport/tls_context.hpp"

namespace zentra::transport {

ServerEndpoint::ServerEndpoint(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}

ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& other) noexcept {
  if (this != &other) {
    if (core_) core_->close(0, {});
    core_ = std::move(other.core_);
  }
  return *this;
}

ServerEndpoint::~ServerEndpoint() {
  if (core_) core_->close(0, {});
}

std::expected<asio::ip::udp::endpoint, TransportError> ServerEndpoint::local_address() const {
  return core_->local_address();
}

void ServerEndpoint::close(std::uint64_t code, std::string_view reason) {
  core_->close(code, reason);
}

TransportWait<ServerEndpoint::AcceptOutput> ServerEndpoint::accept() const {
  return TransportWait<AcceptOutput>(
      [core = core_] { return core->poll_accept(); },
      [core = core_](const runtime::WakerPtr& w) { core->arm_accept(w); });
}

std::size_t ServerEndpoint::pending_handshakes() const {
  return core_->pending_handshakes();
}

StatsReader ServerEndpoint::stats_reader() const {
  return [weak = std::weak_ptr<detail::ServerCore>(core_)] {
    auto core = weak.lock();
    return core ? core->connection_stats() : std::vector<TransportStats>();
  };
}

std::expected<ServerEndpoint, TransportError> build_server_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& address,
    const DeviceKeypair& keys, SharedAllowList allow, const TransportConfig& config) {
  auto tls = detail::TlsContext::server(keys, std::move(allow));
  if (!tls) return std::unexpected(tls.error());
  auto core = std::make_shared<detail::ServerCore>(executor, std::move(*tls), config);
  if (auto opened = core->open(address); !opened) return std::unexpected(opened.error());
  return ServerEndpoint(std::move(core));
}

asio::awaitable<ServerEndpoint::AcceptOutput> accept_connection(ServerEndpoint& endpoint) {
  auto next = endpoint.accept();
  co_return co_await runtime::wait(std::move(next));
}

namespace {

std::expected<BoundEndpoint, TransportError> bind_endpoint(const asio::any_io_executor& executor,
                                                           const asio::ip::udp::endpoint& address,
                                                           const DeviceKeypair& keys,
                                                           SharedAllowList allow) {
  auto endpoint = build_server_endpoint(executor, address, keys, std::move(allow));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto local = endpoint->local_address();
  if (!local) return std::unexpected(local.error());
  return BoundEndpoint{std::move(*endpoint), local->port()};
}

}  // namespace

std::expected<BoundEndpoint, TransportError> bind_loopback_endpoint(
    const asio::any_io_executor& executor, const DeviceKeypair& keys, SharedAllowList allow) {
  return bind_endpoint(executor, {asio::ip::address_v4::loopback(), 0}, keys, std::move(allow));
}

std::expected<BoundEndpoint, TransportError> bind_lan_endpoint(
    const asio::any_io_executor& executor, const DeviceKeypair& keys, SharedAllowList allow,
    std::uint16_t port) {
  return bind_endpoint(executor, {asio::ip::address_v4::any(), port}, keys, std::move(allow));
}

}  // namespace zentra::transport
