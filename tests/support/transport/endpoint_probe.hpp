// Test hooks into a host endpoint that the host itself never needs: the
// endpoint tests and the fuzz targets feed it datagrams directly. Built into
// zentra_transport_testing, never into the host.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "runtime/asio.hpp"
#include "transport/endpoint.hpp"

namespace zentra::transport {

// The one friend of ServerEndpoint and of the engine behind it, so their
// internals stay out of their APIs.
class EndpointProbe {
 public:
  static void inject_datagram(ServerEndpoint& endpoint, base::ByteView datagram,
                              const asio::ip::udp::endpoint& from);
};

// Handles `datagram` as if it had arrived from `from` on the endpoint's socket.
inline void inject_datagram(ServerEndpoint& endpoint, base::ByteView datagram,
                            const asio::ip::udp::endpoint& from) {
  EndpointProbe::inject_datagram(endpoint, datagram, from);
}

}  // namespace zentra::transport
