// Throughput of framed video messages host to viewer over the QUIC transport
// on loopback, against the same frames over a plain loopback TCP socket (also
// both in the same run, five times: target QUIC at a third of TCP or more), and
// the time from a viewer's first datagram to the host's accepted connection,
// also while replayed Initials flood the endpoint from many forged addresses
// or half-open handshakes flood it from the viewer's own address (target:
// under 1 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/random.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/transport/quic_client.hpp"
#include "transport/endpoint.hpp"
#include "transport/framed_stream.hpp"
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

// Framed video host to viewer over QUIC: one session and control stream,
// set up once, then `round` moves kMessagesPerRound frames.
class QuicFramedPath {
 public:
  QuicFramedPath() {
    auto client = run_on(*s_.rt, connect_to_host(s_.rt->executor(), s_.address, s_.options()));
    if (!client) {
      error_ = client.error().message();
      return;
    }
    client_.emplace(std::move(*client));
    auto accepted = run_on(*s_.rt, accept_connection(*s_.endpoint));
    if (!accepted || !*accepted) {
      error_ = "accept failed";
      return;
    }
    accepted_.emplace(std::move(**accepted));
    auto viewer_stream = run_on(*s_.rt, open_stream(client_->connection));
    if (!viewer_stream) {
      error_ = viewer_stream.error().message();
      return;
    }
    viewer_stream_.emplace(std::move(*viewer_stream));
    // The viewer opens its stream with one message; the host answers on it.
    run_on(*s_.rt, send_message(viewer_stream_->send, proto::Envelope{proto::Ping{1, 0}}));
    auto host_stream = run_on(*s_.rt, accept_control_stream(accepted_->connection));
    if (!host_stream) {
      error_ = host_stream.error().message();
      return;
    }
    host_stream_.emplace(std::move(*host_stream));
    run_on(*s_.rt, recv_message(host_stream_->recv, host_buffer_));
  }
  const std::optional<std::string>& error() const { return error_; }

  void round() {
    auto sender = asio::co_spawn(
        s_.rt->executor(),
        [](SendStream& stream, const proto::Envelope& m) -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i)
            co_await send_message(stream, m);
        }(host_stream_->send, message_),
        asio::use_future);
    // The viewer reads the round in one task of its own, as the TCP viewer
    // reads in one loop: no hand-off to the measuring thread per frame.
    auto receiver = asio::co_spawn(
        s_.rt->executor(),
        [](RecvStream& stream, proto::FrameBuffer& buffer) -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i) {
            auto got = co_await recv_message(stream, buffer);
            benchmark::DoNotOptimize(got);
          }
        }(viewer_stream_->recv, viewer_buffer_),
        asio::use_future);
    receiver.get();
    sender.get();
  }
  std::size_t round_bytes() const {
    return kMessagesPerRound * proto::encode_frame(message_).size();
  }
  TransportStats host_stats() const { return accepted_->connection.stats(); }

 private:
  Session s_;
  std::optional<std::string> error_;
  std::optional<ClientConnected> client_;
  std::optional<Connected> accepted_;
  std::optional<ControlStream> viewer_stream_;
  std::optional<ControlStream> host_stream_;
  proto::FrameBuffer viewer_buffer_;
  proto::FrameBuffer host_buffer_;
  const proto::Envelope message_ = video_message();
};

void BM_QuicFramedVideoHostToViewer(benchmark::State& state) {
  QuicFramedPath path;
  if (path.error()) {
    state.SkipWithError(path.error()->c_str());
    return;
  }
  for (auto _ : state)
    path.round();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.round_bytes()));
}
BENCHMARK(BM_QuicFramedVideoHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames over loopback TCP, as the ceiling to compare with.
class TcpFramedPath {
 public:
  TcpFramedPath() : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}), viewer_(context_) {
    viewer_.connect(acceptor_.local_endpoint());
    host_.emplace(acceptor_.accept());
    received_.resize(frame_.size());
  }
  void round() {
    std::thread writer([&] {
      for (int i = 0; i < kMessagesPerRound; ++i)
        asio::write(*host_, asio::buffer(frame_));
    });
    for (int i = 0; i < kMessagesPerRound; ++i) {
      proto::FrameBuffer buffer;
      asio::read(viewer_, asio::buffer(received_));
      buffer.append(received_);
      auto got = proto::decode_frame(buffer);
      benchmark::DoNotOptimize(got);
    }
    writer.join();
  }
  std::size_t round_bytes() const { return kMessagesPerRound * frame_.size(); }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket viewer_;
  std::optional<asio::ip::tcp::socket> host_;
  const base::Bytes frame_ = proto::encode_frame(video_message());
  base::Bytes received_;
};

void BM_TcpFramedVideoHostToViewer(benchmark::State& state) {
  TcpFramedPath path;
  for (auto _ : state)
    path.round();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.round_bytes()));
}
BENCHMARK(BM_TcpFramedVideoHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes per second of `rounds` rounds of `path`.
template <class Path>
double throughput(Path& path, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    path.round();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(path.round_bytes()) * rounds / seconds;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// QUIC against TCP in the same run, kRuns times: the target is QUIC at a
// third of TCP or more in every run. Prints each run and the spread; the
// counters carry the medians.
void BM_FramedQuicAgainstTcp(benchmark::State& state) {
  constexpr int kRuns = 5;
  constexpr int kRounds = 10;
  constexpr double kMega = 1e6;
  for (auto _ : state) {
    std::vector<double> quic_rates, tcp_rates, ratios;
    for (int run = 0; run < kRuns; ++run) {
      std::ifstream loadavg("/proc/loadavg");
      double load = 0;
      loadavg >> load;
      QuicFramedPath quic;
      if (quic.error()) {
        state.SkipWithError(quic.error()->c_str());
        return;
      }
      TcpFramedPath tcp;
      const double quic_rate = throughput(quic, kRounds);
      const double tcp_rate = throughput(tcp, kRounds);
      const auto stats = quic.host_stats();
      quic_rates.push_back(quic_rate / kMega);
      tcp_rates.push_back(tcp_rate / kMega);
      ratios.push_back(quic_rate / tcp_rate);
      std::printf(
          "run %d: load %.1f quic %.0f MB/s tcp %.0f MB/s ratio %.2f | packets %llu, loss events "
          "%llu, PTOs %llu, cwnd-limited %llu, pacing-limited %llu, flow-limited %llu, socket "
          "full %llu, cwnd %llu, srtt %lld us\n",
          run + 1, load, quic_rate / kMega, tcp_rate / kMega, quic_rate / tcp_rate,
          static_cast<unsigned long long>(stats.packets_sent),
          static_cast<unsigned long long>(stats.loss_events),
          static_cast<unsigned long long>(stats.probe_timeouts),
          static_cast<unsigned long long>(stats.cwnd_limited),
          static_cast<unsigned long long>(stats.pacing_limited),
          static_cast<unsigned long long>(stats.flow_limited),
          static_cast<unsigned long long>(stats.socket_full),
          static_cast<unsigned long long>(stats.cwnd),
          static_cast<long long>(stats.smoothed_rtt.count()));
      std::fflush(stdout);
    }
    auto spread = [](const char* name, const std::vector<double>& v) {
      std::printf("  %-12s %8.2f  [%8.2f, %8.2f]\n", name, median_of(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("framed throughput: median [min, max] over %d runs\n", kRuns);
    spread("quic_MBps", quic_rates);
    spread("tcp_MBps", tcp_rates);
    spread("quic/tcp", ratios);
    std::fflush(stdout);
    state.counters["quic_MBps"] = median_of(quic_rates);
    state.counters["tcp_MBps"] = median_of(tcp_rates);
    state.counters["quic_to_tcp"] = median_of(ratios);
    state.counters["quic_to_tcp_min"] = *std::min_element(ratios.begin(), ratios.end());
  }
}
BENCHMARK(BM_FramedQuicAgainstTcp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
  auto initials = testing::capture_initials(*s.rt, [&] { return s.options(); }, kCapturedInitials);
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

// The same while the viewer's own address floods the endpoint with
// handshakes left half-open (a flooder behind the viewer's NAT): Initials
// replayed from one address (argument 0), clients that stall before proving
// the address (1), clients that prove it with the Retry token and stall (2).
// Target: every viewer admitted in under 1 s. Prints the spread of the
// admission times; the counters carry median and maximum.
void BM_HandshakeToConnectedDuringSameSourceFlood(benchmark::State& state) {
  constexpr std::size_t kCapturedInitials = 40;
  constexpr auto kClientInterval = std::chrono::microseconds(1000);
  constexpr auto kFloodLead = std::chrono::milliseconds(500);
  constexpr double kMilli = 1e3;
  const auto kind = state.range(0);
  Session s;
  asio::io_context context;
  asio::ip::udp::socket sink(context, {asio::ip::address_v4::loopback(), 0});
  std::optional<testing::InitialFlood> replays;
  std::optional<testing::HalfOpenFlood> clients;
  if (kind == 0) {
    auto initials =
        testing::capture_initials(*s.rt, [&] { return s.options(); }, kCapturedInitials);
    if (initials.size() != kCapturedInitials) {
      state.SkipWithError("could not capture the Initials");
      return;
    }
    replays.emplace(*s.endpoint, std::move(initials),
                    [from = sink.local_endpoint()](std::size_t) { return from; });
  } else {
    clients.emplace(
        s.address,
        kind == 2 ? testing::HalfOpenRelay::Answers::retry_only
                  : testing::HalfOpenRelay::Answers::none,
        [&] { return s.options(); }, kClientInterval);
  }
  const auto flood_started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kFloodLead);
  std::vector<double> admitted_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto client = run_on(*s.rt, connect_to_host(s.rt->executor(), s.address, s.options()));
    if (!client) {
      state.SkipWithError("the viewer was not admitted during the flood");
      return;
    }
    // Flood handshakes that ran out of time are reported before the viewer.
    for (;;) {
      auto accepted = run_on(*s.rt, accept_connection(*s.endpoint));
      if (!accepted) {
        state.SkipWithError("the endpoint closed during the flood");
        return;
      }
      if (*accepted) break;
    }
    admitted_ms.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * kMilli);
  }
  const double flood = static_cast<double>(replays ? replays->sent() : clients->started());
  const double flood_per_second =
      flood /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
  std::printf(
      "same-source flood %ld (%.0f/s): admitted in median %.2f ms [%.2f, %.2f] over %zu viewers\n",
      static_cast<long>(kind), flood_per_second, median_of(admitted_ms),
      *std::min_element(admitted_ms.begin(), admitted_ms.end()),
      *std::max_element(admitted_ms.begin(), admitted_ms.end()), admitted_ms.size());
  std::fflush(stdout);
  state.counters["admitted_ms_median"] = median_of(admitted_ms);
  state.counters["admitted_ms_max"] = *std::max_element(admitted_ms.begin(), admitted_ms.end());
  state.counters["flood_per_s"] = flood_per_second;
}
BENCHMARK(BM_HandshakeToConnectedDuringSameSourceFlood)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zentra::transport
