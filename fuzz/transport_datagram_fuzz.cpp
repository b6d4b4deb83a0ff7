// Arbitrary datagrams into a host QUIC endpoint: routing by connection id,
// version negotiation, stateless resets and new-connection acceptance must
// never crash or leak, whatever arrives on the socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>

#include "base/random.hpp"
#include "runtime/asio.hpp"
#include "support/transport/endpoint_probe.hpp"
#include "transport/endpoint.hpp"

using namespace zentra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const transport::DeviceKeypair keys = transport::device_keypair_from_seed(
      crypto::Ed25519Seed(base::random_array<crypto::kEd25519SeedSize>()));
  static const asio::ip::udp::endpoint peer(asio::ip::address_v4::loopback(), 9);
  // The context never runs: each input meets a fresh endpoint, and what the
  // endpoint queues (timers, socket waits) is dropped with it.
  asio::io_context context;
  auto endpoint = transport::build_server_endpoint(context.get_executor(),
                                                   {asio::ip::address_v4::loopback(), 0}, keys,
                                                   transport::make_allow_list());
  if (!endpoint) return 0;
  transport::inject_datagram(*endpoint, {data, size}, peer);
  // The same bytes again: now they may route to the connection just made.
  transport::inject_datagram(*endpoint, {data, size}, peer);
  return 0;
}
