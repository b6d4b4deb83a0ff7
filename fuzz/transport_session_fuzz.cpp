// Outside bytes past the QUIC handshake. A viewer admitted over loopback
// sends the input on a fresh stream, in pieces whose sizes the input picks,
// and the host reads framed messages from it as a session would: stream
// data, flow-control credit, stream ends and stops and the frame decoder all
// meet fuzzed data on an established connection. An input that starts with
// kCertificateMode instead goes to the viewer-key check as the credential
// bytes a TLS handshake would hand it.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/transport/quic_client.hpp"
#include "transport/endpoint.hpp"
#include "transport/framed_stream.hpp"
#include "transport/viewer_verifier.hpp"

using namespace zentra;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kCertificateMode = 0xff;
// A host read that sees nothing for this long gives up on the input.
constexpr auto kReadLimit = 2s;
// The host grants a viewer this many streams for the connection's life (one
// control stream is all a session uses): a fresh connection follows.
constexpr std::size_t kStreamsPerConnection = 16;
constexpr std::size_t kMaxPieces = 8;

using StreamResult = std::expected<transport::ControlStream, transport::TransportError>;

// Fixed keys, so that a corpus entry can hold the allowed viewer's key.
crypto::Ed25519Seed seed_of(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.span()[0] = fill;
  return seed;
}

struct Rig {
  Rig()
      : runtime(std::move(*runtime::Runtime::build(2))),
        host_keys(transport::device_keypair_from_seed(seed_of(1))),
        viewer_keys(transport::device_keypair_from_seed(seed_of(0))),
        allow(transport::make_allow_list()) {
    allow->replace({viewer_keys.public_key});
    auto bound = transport::bind_loopback_endpoint(runtime->executor(), host_keys, allow);
    if (!bound) std::abort();
    address = {asio::ip::address_v4::loopback(), bound->port};
    endpoint.emplace(std::move(bound->endpoint));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future).get();
  }

  bool connect() {
    client.reset();
    host.reset();
    transport::ClientOptions options;
    options.key = viewer_keys.clone();
    options.host_key = host_keys.public_key;
    auto viewer = run(transport::connect_to_host(runtime->executor(), address, std::move(options)));
    if (!viewer) return false;
    auto accepted = run(transport::accept_connection(*endpoint));
    if (!accepted || !*accepted) return false;
    client.emplace(std::move(*viewer));
    host.emplace(std::move(**accepted));
    streams = 0;
    return true;
  }

  // One input on one stream, read by the host until it ends or fails.
  asio::awaitable<bool> exchange(const std::uint8_t* data, std::size_t size) {
    // Bounded: a connection that gives no more stream credit is replaced.
    auto opening = co_await runtime::select(
        runtime::AwaitBranch<StreamResult>(transport::open_stream(client->connection)),
        runtime::sleep_branch(kReadLimit));
    auto* open_result = std::get_if<StreamResult>(&opening);
    if (!open_result || !*open_result) co_return false;
    auto opened = std::move(*open_result);
    // The first byte picks the piece size, so writes split frames anywhere.
    const std::size_t piece =
        size == 0 ? 1 : std::max<std::size_t>(1, size / (1 + data[0] % kMaxPieces));
    for (std::size_t at = 0; at < size; at += piece) {
      auto written = co_await opened->send.write_all({data + at, std::min(piece, size - at)});
      if (!written) co_return false;
    }
    opened->send.finish();
    auto incoming = co_await runtime::select(transport::next_incoming_stream(host->connection),
                                             runtime::sleep_branch(kReadLimit));
    auto* incoming_result = std::get_if<StreamResult>(&incoming);
    if (!incoming_result || !*incoming_result) co_return false;
    auto stream = std::move(**incoming_result);
    proto::FrameBuffer buffer;
    for (;;) {
      auto got = co_await runtime::select(transport::next_message(stream.recv, buffer),
                                          runtime::sleep_branch(kReadLimit));
      auto* message = std::get_if<transport::RecvOutput>(&got);
      if (!message || !*message || !**message) break;  // time out, an error, or the clean end
    }
    // Both sides let go of the stream, as a session ending it would.
    stream.recv.stop(0);
    stream.send.finish();
    opened->recv.stop(0);
    co_return true;
  }

  std::unique_ptr<runtime::Runtime> runtime;
  transport::DeviceKeypair host_keys;
  transport::DeviceKeypair viewer_keys;
  transport::SharedAllowList allow;
  asio::ip::udp::endpoint address;
  std::optional<transport::ServerEndpoint> endpoint;
  std::optional<transport::ClientConnected> client;
  std::optional<transport::Connected> host;
  std::size_t streams = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size >= 2 && data[0] == kCertificateMode) {
    const transport::AllowedViewers viewers(rig.allow);
    (void)viewers.verify_viewer_cert({data + 2, size - 2}, data[1] % 2);
    return 0;
  }
  if (!rig.client || rig.streams >= kStreamsPerConnection ||
      rig.client->connection.closed_reason() || rig.host->connection.closed_reason()) {
    if (!rig.connect()) return 0;
  }
  ++rig.streams;
  if (!rig.run(rig.exchange(data, size))) rig.client.reset();
  return 0;
}
