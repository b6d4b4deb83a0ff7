#include "support/transport/endpoint_probe.hpp"

#include <boost/asio/ip/udp.hpp>

#include "transport/server_core.hpp"

namespace zentra::transport {

void EndpointProbe::inject_datagram(ServerEndpoint& endpoint, base::ByteView datagram,
                                    const asio::ip::udp::endpoint& from) {
  detail::EndpointCore& core = *endpoint.core_;
  const detail::EndpointCore::Locked guard(core);
  if (core.closed_) return;
  // Handled like a datagram read from the socket, answered at once.
  core.handle_datagram(datagram, from, std::nullopt);
  core.flush_touched();
}

}  // namespace zentra::transport
