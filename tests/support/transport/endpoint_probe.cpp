#include <boost/asio/ip/udp.hpp>

#include "support/transport/endpoint_probe.hpp"

#include "transport/quic_core.hpp"

namespace zentra::transport {

void EndpointProbe::inject_datagram(ServerEndpoint& endpoint, base::ByteView datagram,
                                    const asio::ip::udp::endpoint& from) {
  endpoint.core_->inject(datagram, from);
}

}  // namespace zentra::transport
