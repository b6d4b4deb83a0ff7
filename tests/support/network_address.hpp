// This machine's own network (non-loopback) address, for tests and
// benchmarks that need a peer to look like one across a network. Shared by
// the transport tests and the QUIC session benchmark's impaired link.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "runtime/asio.hpp"

namespace zentra::testing {

// The address the machine would send from to the outside world; nothing
// when it has no route there. Connecting a UDP socket sends nothing.
inline std::optional<asio::ip::address> network_address() {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  error_code ec;
  // A documentation address (RFC 5737): only the route to it is looked up.
  probe.connect({asio::ip::make_address_v4("198.51.100.1"), 9}, ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec || local.address().is_loopback() || local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

}  // namespace zentra::testing
