// Throughput of framed video messages host to viewer over the QUIC transport
// on loopback, against the same frames over a plain loopback TCP socket, and
// the time from a viewer's first datagram to the host's accepted connection,
// also while replayed Initials flood the endpoint from many forged addresses
// (target: under 1 s).
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/random.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "transport/endpoint.hpp"
#include "transport/framed_stream.hpp"
#include "transport/quic_client.hpp"
#include "unit/transport/initial_flood.hpp"

namespace zentra::transport {
namespace {

constexpr std::size_t kMessageSize = 200 * 1000;
constexpr int kMessagesPerRound = 50;

DeviceKeypair random_keypair() {
  return device_keypair_from_seed(
      crypto::Ed25519Seed(base::random_array<crypto::kEd25519SeedSize>()));
}

proto::Envelope video_message() {
  proto::VideoFrame frame;
  frame.data.resize(kMessageSize);
  base::fill_random(frame.data);
  return proto::Envelope{std::move(frame)};
}

template <class T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> task) {
  auto wrapped = asio::co_spawn(
      rt.executor(),
      [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
      }(std::move(task)),
      asio::use_future);
  return std::move(*wrapped.get());
}

// A host endpoint and one admitted viewer with its control stream.
struct Session {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build(2));
  DeviceKeypair host = random_keypair();
  DeviceKeypair viewer = random_keypair();
  SharedAllowList allow = make_allow_list();
  std::optional<ServerEndpoint> endpoint;
  asio::ip::udp::endpoint address;

  Session() {
    allow->replace({viewer.public_key});
    endpoint.emplace(std::move(*build_server_endpoint(
        rt->executor(), {asio::ip::address_v4::loopback(), 0}, host, allow)));
    address = {asio::ip::address_v4::loopback(), endpoint->local_address()->port()};
  }
  ClientOptions options() const {
    ClientOptions o;
    o.key = viewer.clone();
    o.host_key = host.public_key;
    return o;
  }
  ~Session() { endpoint.reset(); }
};

void BM_QuicFramedVideoHostToViewer(benchmark::State& state) {
  Session s;
  auto client = run_on(*s.rt, connect_to_host(s.rt->executor(), s.address, s.options()));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  auto accepted = run_on(*s.rt, accept_connection(*s.endpoint));
  auto viewer_stream = run_on(*s.rt, open_stream(client->connection));
  proto::FrameBuffer viewer_buffer;
  proto::FrameBuffer host_buffer;
  // The viewer opens its stream with one message; the host answers on it.
  run_on(*s.rt, send_message(viewer_stream->send, proto::Envelope{proto::Ping{1, 0}}));
  auto host_stream = run_on(*s.rt, accept_control_stream((*accepted)->connection));
  run_on(*s.rt, recv_message(host_stream->recv, host_buffer));

  const proto::Envelope message = video_message();
  for (auto _ : state) {
    auto sender = asio::co_spawn(
        s.rt->executor(),
        [](SendStream& stream, const proto::Envelope& m) -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i)
            co_await send_message(stream, m);
        }(host_stream->send, message),
        asio::use_future);
    for (int i = 0; i < kMessagesPerRound; ++i) {
      auto got = run_on(*s.rt, recv_message(viewer_stream->recv, viewer_buffer));
      benchmark::DoNotOptimize(got);
    }
    sender.get();
  }
  state.SetBytesProcessed(state.iterations() * kMessagesPerRound *
                          proto::encode_frame(message).size());
}
BENCHMARK(BM_QuicFramedVideoHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames over loopback TCP, as the ceiling to compare with.
void BM_TcpFramedVideoHostToViewer(benchmark::State& state) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket viewer(context);
  viewer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket host = acceptor.accept();
  const base::Bytes frame = proto::encode_frame(video_message());
  base::Bytes received(frame.size());
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kMessagesPerRound; ++i)
        asio::write(host, asio::buffer(frame));
    });
    for (int i = 0; i < kMessagesPerRound; ++i) {
      proto::FrameBuffer buffer;
      asio::read(viewer, asio::buffer(received));
      buffer.append(received);
      auto got = proto::decode_frame(buffer);
      benchmark::DoNotOptimize(got);
    }
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessagesPerRound * frame.size());
}
BENCHMARK(BM_TcpFramedVideoHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the viewer's first datagram to the host's `Connected` (both sides'
// TLS work included, as on one loopback machine).
void BM_HandshakeToConnected(benchmark::State& state) {
  Session s;
  for (auto _ : state) {
    auto client = run_on(*s.rt, connect_to_host(s.rt->executor(), s.address, s.options()));
    auto accepted = run_on(*s.rt, accept_connection(*s.endpoint));
    if (!client || !accepted || !*accepted) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
}
BENCHMARK(BM_HandshakeToConnected)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same while a continuous flood of replayed Initials from ever new
// forged source addresses hits the endpoint: the viewer must still get in
// (Retry and address-bound tokens keep the flood from holding the slots).
void BM_HandshakeToConnectedDuringInitialFlood(benchmark::State& state) {
  constexpr std::size_t kCapturedInitials = 80;
  Session s;
  auto initials =
      testing::capture_initials(*s.rt, [&] { return s.options(); }, kCapturedInitials);
  if (initials.size() != kCapturedInitials) {
    state.SkipWithError("could not capture the Initials");
    return;
  }
  testing::InitialFlood flood(*s.endpoint, std::move(initials));
  for (auto _ : state) {
    auto client = run_on(*s.rt, connect_to_host(s.rt->executor(), s.address, s.options()));
    auto accepted = run_on(*s.rt, accept_connection(*s.endpoint));
    if (!client || !accepted || !*accepted) {
      state.SkipWithError("handshake failed during the flood");
      return;
    }
  }
  state.counters["flood_datagrams"] = static_cast<double>(flood.sent());
}
BENCHMARK(BM_HandshakeToConnectedDuringInitialFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zentra::transport
