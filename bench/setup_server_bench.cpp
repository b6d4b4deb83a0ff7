// The setup server's cost per connection, from the client's connect to the
// first byte of the reply (a status poll, as the page makes every 4 s), with
// the check of the peer's user and with a stand-in that names the host's own
// user at no cost; and the lookup of a peer's user on its own, through the
// kernel's socket diagnostics and through its TCP table. The accept loop
// runs on a thread of its own, as on the host's main thread; connections on
// the runtime's two workers.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/settings.hpp"
#include "network/network_status.hpp"
#include "platform/local_socket.hpp"
#include "platform/peer_owner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "setup/peer_user.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_server.hpp"
#include "support/memory_host_state.hpp"

namespace {

using namespace zentra;
using Endpoint = asio::ip::tcp::endpoint;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatusPoll = "GET /api/status HTTP/1.1\r\n\r\n";

// A status reply is served by a running accept loop.
class Server {
 public:
  explicit Server(setup::PeerOwner peer_owner)
      : acceptor_(main_, Endpoint(asio::ip::address_v4::loopback(), 0)) {
    runtime_ = std::move(*runtime::Runtime::build());
    auto [network_tx, network_rx] = runtime::make_watch(network::idle_network_status());
    auto [registration_tx, registration_rx] = runtime::make_watch<std::uint64_t>(0);
    network_tx_.emplace(std::move(network_tx));
    auto context = std::make_shared<setup::SetupContext>(
        "zentra-host.exe", host_state_.handle(), std::move(network_rx), std::move(registration_tx),
        acceptor_.local_endpoint().port(), base::Settings{}, runtime_->blocking_lane());
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    shutdown_tx_.emplace(std::move(shutdown_tx));
    runtime::spawn(
        main_.get_executor(),
        setup::setup_accept_loop(acceptor_, std::move(context), std::move(shutdown_rx),
                                 runtime_->executor(), {.peer_owner = std::move(peer_owner)}));
    thread_ = std::thread([this] { main_.run(); });
  }
  ~Server() {
    shutdown_tx_->send(true);
    main_.stop();
    thread_.join();
    runtime_.reset();
  }
  Endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  zentra::testing::MemoryHostState host_state_;
  asio::io_context main_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<runtime::WatchSender<network::NetworkStatus>> network_tx_;
  std::optional<runtime::ShutdownSender> shutdown_tx_;
  std::thread thread_;
};

void connect_to_first_byte(benchmark::State& state, setup::PeerOwner peer_owner) {
  Server server(std::move(peer_owner));
  asio::io_context io;
  double worst = 0;
  for (auto _ : state) {
    asio::ip::tcp::socket client(io);
    const auto start = Clock::now();
    client.connect(server.endpoint());
    asio::write(client, asio::buffer(kStatusPoll));
    char first = 0;
    error_code error;
    asio::read(client, asio::buffer(&first, 1), error);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (error || first != 'H') {
      state.SkipWithError("no reply");
      break;
    }
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
  }
  state.counters["max_us"] = worst * 1e6;
}

void BM_ConnectToFirstByteWithTheCheck(benchmark::State& state) {
  connect_to_first_byte(state, setup::system_peer_owner);
}
void BM_ConnectToFirstByteWithoutTheCheck(benchmark::State& state) {
  connect_to_first_byte(state, [](const asio::ip::tcp::socket&) {
    return std::expected<std::uint32_t, platform::PeerOwnerError>(platform::effective_uid());
  });
}

// One open loopback connection, looked up again and again.
template <class Lookup>
void lookup_owner(benchmark::State& state, Lookup lookup) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const auto accepted = acceptor.accept();
  const auto ours = accepted.local_endpoint();
  const auto peer = accepted.remote_endpoint();
  for (auto _ : state) {
    if (!lookup(ours, peer)) {
      state.SkipWithError("owner not found");
      break;
    }
  }
}

void BM_PeerOwnerBySocketDiagnostics(benchmark::State& state) {
  lookup_owner(state, [](const Endpoint& ours, const Endpoint& peer) {
    return platform::loopback_peer_owner(ours, peer).has_value();
  });
}
void BM_PeerOwnerByTcpTable(benchmark::State& state) {
  lookup_owner(state, [](const Endpoint& ours, const Endpoint& peer) {
    return platform::peer_owner_from_tcp_table(ours, peer).has_value();
  });
}

BENCHMARK(BM_ConnectToFirstByteWithoutTheCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_ConnectToFirstByteWithTheCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_PeerOwnerBySocketDiagnostics)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOwnerByTcpTable)->Unit(benchmark::kMicrosecond);

}  // namespace
