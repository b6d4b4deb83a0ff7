// The two roads from a viewer's invitation to a working session, as one
// network cycle of the host serves them on loopback against the development
// cloud: the QUIC road's invite to reply (device refresh, directory update,
// EasyTier address) and its PIN and pairing handshakes over QUIC with the
// test viewer (connection set-up timed apart); the browser road's invite to
// SDP answer (ICE servers from the cloud, browser session set-up with its
// ICE gathering). The viewer's Argon2id derivation is part of the PIN
// handshake, as it is for a real viewer.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/json_writer.hpp"
#include "base/random.hpp"
#include "base/raw_json.hpp"
#include "cloud/server_api.hpp"
#include "network/invite_handler.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "support/browser_offer.hpp"
#include "support/devcloud.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "viewer/quic/quic_accept_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "480915";
constexpr const char* kViewerId = "bench-viewer";
constexpr const char* kEtAddress = "100.64.0.7";
constexpr std::uint16_t kEtPort = 11010;
constexpr auto kPatience = 10s;
constexpr int kRepetitions = 5;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One network cycle of a registered host with a PIN: the shared store, the
// directory that admits the bench viewer, the agent hub, the loopback QUIC
// endpoint with its accept loop, and the invite handler's context against
// the development cloud.
class Cycle {
 public:
  Cycle()
      : root_(fs::temp_directory_path() /
              ("zentra-roads-bench-" + std::to_string(base::random_u64()))) {
    fs::create_directories(root_);
    cloud_.trust_ca();
    runtime_ = std::move(*runtime::Runtime::build());
    auto loaded = state::load_host_state(
        root_ / "host-state.bin",
        std::make_unique<state::DpapiProtector>(root_ / platform::kDataProtectionKeyFile));
    (void)loaded->set_pin(kPin);
    store_ = state::share_host_state(std::move(*loaded));
    host_keys_ = tools::random_keypair();
    viewer_keys_ = tools::random_keypair();
    cloud_.command("account/set", R"({"devices":[{"id":")" + std::string(kViewerId) +
                                      R"(","name":"viewer","kind":"viewer","publicKey":")" +
                                      base::encode_base64(viewer_keys_.public_key) + R"("}]})");

    auto bound = transport::bind_loopback_endpoint(runtime_->media_executor(), host_keys_,
                                                   directory_.allow_list);
    port_ = bound->port;
    runtime::spawn(
        runtime_->media_executor(),
        viewer::quic_accept_loop(runtime::Logger(), std::move(bound->endpoint), store_, directory_,
                                 hub_, platform::SasCallback(), stop_.second));
    auto api = cloud::server_api_new(cloud_.origins().https, "token");
    api_.emplace(std::move(*api));
    et_.first.send(cloud::et_state::Running{kEtAddress, kEtPort, ""});
  }
  ~Cycle() {
    stop_.first.send(true);
    runtime_.reset();
    fs::remove_all(root_);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // The invite handler's context; `stop` and the browser-session slots are
  // the caller's, so that each browser session can be ended on its own.
  network::InviteContext invite_context(viewer::NetworkStopWatch stop) const {
    return network::InviteContext{*api_,           runtime::Logger(),
                                  store_,          directory_,
                                  et_.second,      hub_,
                                  std::move(stop), viewer::make_session_slots(),
                                  port_,           {}};
  }

  transport::ClientOptions viewer_options() const {
    transport::ClientOptions options;
    options.key = viewer_keys_.clone();
    options.host_key = host_keys_.public_key;
    return options;
  }
  asio::ip::udp::endpoint endpoint() const {
    return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_);
  }
  asio::any_io_executor executor() { return runtime_->executor(); }

 private:
  fs::path root_;
  zentra::testing::DevCloud cloud_;
  std::unique_ptr<runtime::Runtime> runtime_;
  state::HostStateHandle store_;
  viewer::ViewerDirectory directory_ = viewer::new_viewer_directory();
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
  transport::DeviceKeypair host_keys_;
  transport::DeviceKeypair viewer_keys_;
  std::uint16_t port_ = 0;
  std::optional<cloud::ServerApi> api_;
  std::pair<runtime::WatchSender<cloud::EtStatus>, runtime::WatchReceiver<cloud::EtStatus>> et_ =
      runtime::make_watch<cloud::EtStatus>(cloud::et_state::Starting{});
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ =
      runtime::make_watch(false);
};

Cycle& cycle() {
  static Cycle instance;
  return instance;
}

cloud::Outbound invitation(std::string data_json) {
  cloud::Outbound message;
  message.type = "invite";
  message.from = kViewerId;
  message.data = base::RawJson{std::move(data_json)};
  return message;
}

void BM_QuicInviteToReply(benchmark::State& state) {
  Cycle& host = cycle();
  auto [stop_sender, stop] = runtime::make_watch(false);
  const network::InviteContext context = host.invite_context(stop);
  const cloud::Outbound invite = invitation(R"({"transport":"quic"})");
  for (auto _ : state) {
    const auto start = Clock::now();
    const cloud::InviteOutcome outcome = host.run(network::handle_invite(context, invite));
    state.SetIterationTime(seconds(Clock::now() - start));
    if (!std::holds_alternative<cloud::invite_outcome::QuicEndpoint>(outcome)) {
      state.SkipWithError("the QUIC invitation was not answered with an endpoint");
      return;
    }
  }
}
BENCHMARK(BM_QuicInviteToReply)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions);

void BM_BrowserInviteToAnswer(benchmark::State& state) {
  Cycle& host = cycle();
  base::JsonWriter data;
  data.begin_object();
  data.key("transport");
  data.string("webrtc");
  data.key("sdp");
  data.string(zentra::testing::kBrowserOffer);
  data.end_object();
  const cloud::Outbound invite = invitation(data.text());
  for (auto _ : state) {
    // Each session has its own stop, so that it ends before the next starts.
    auto [stop_sender, stop] = runtime::make_watch(false);
    const network::InviteContext context = host.invite_context(stop);
    const auto start = Clock::now();
    const cloud::InviteOutcome outcome = host.run(network::handle_invite(context, invite));
    state.SetIterationTime(seconds(Clock::now() - start));
    stop_sender.send(true);
    if (!std::holds_alternative<cloud::invite_outcome::SdpAnswer>(outcome)) {
      state.SkipWithError("the browser invitation was not answered with an SDP answer");
      return;
    }
  }
}
BENCHMARK(BM_BrowserInviteToAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions);

struct Timed {
  Clock::duration connect{};
  Clock::duration handshake{};
  std::optional<std::pair<base::Bytes, base::Bytes>> pairing;
  std::string error;
};

// Connects, authenticates with `auth`, and asks for a pairing when `pair`.
asio::awaitable<Timed> viewer_session(Cycle& host, tools::ViewerAuth auth, bool pair) {
  Timed timed;
  const auto start = Clock::now();
  auto viewer = co_await tools::TestViewer::connect(co_await asio::this_coro::executor,
                                                    host.endpoint(), host.viewer_options());
  if (!viewer) {
    timed.error = "connect: " + viewer.error().message();
    co_return timed;
  }
  if (auto opened = co_await (*viewer)->open_control_stream(); !opened) {
    timed.error = "control stream: " + opened.error().message();
    co_return timed;
  }
  const auto connected = Clock::now();
  timed.connect = connected - start;
  auto outcome = co_await (*viewer)->authenticate(std::move(auth), kPatience);
  timed.handshake = Clock::now() - connected;
  if (!outcome || !outcome->authenticated()) {
    timed.error = "not authenticated";
    co_return timed;
  }
  if (pair) {
    auto grant = co_await (*viewer)->request_pairing("bench", kPatience);
    if (!grant || grant->pairing_id.empty()) {
      timed.error = "no pairing granted";
      co_return timed;
    }
    const base::ByteView key = grant->pairing_key.view();
    timed.pairing.emplace(grant->pairing_id, base::Bytes(key.begin(), key.end()));
  }
  (*viewer)->close(0, "");
  co_return timed;
}

void report(benchmark::State& state, const Timed& timed, double& connect_total) {
  state.SetIterationTime(seconds(timed.handshake));
  connect_total += seconds(timed.connect);
}

// Times one handshake per iteration with the authentication `make_auth`
// gives, and reports the connection set-up apart.
template <class MakeAuth>
void measure_handshakes(benchmark::State& state, Cycle& host, MakeAuth make_auth) {
  double connect_total = 0;
  for (auto _ : state) {
    const Timed timed = host.run(viewer_session(host, make_auth(), false));
    if (!timed.error.empty()) {
      state.SkipWithError(timed.error.c_str());
      return;
    }
    report(state, timed, connect_total);
  }
  state.counters["connect_ms"] =
      benchmark::Counter(1000 * connect_total, benchmark::Counter::kAvgIterations);
}

void BM_QuicPinHandshake(benchmark::State& state) {
  measure_handshakes(state, cycle(),
                     [] { return tools::ViewerAuth{.device_id = kViewerId, .pin = kPin}; });
}
BENCHMARK(BM_QuicPinHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions);

void BM_QuicPairingHandshake(benchmark::State& state) {
  Cycle& host = cycle();
  // One PIN session first, to be granted the pairing the loop then uses.
  const Timed granted =
      host.run(viewer_session(host, tools::ViewerAuth{.device_id = kViewerId, .pin = kPin}, true));
  if (!granted.pairing) {
    state.SkipWithError(("pairing: " + granted.error).c_str());
    return;
  }
  measure_handshakes(state, host, [&] {
    return tools::ViewerAuth{.device_id = kViewerId, .pairing = granted.pairing};
  });
}
BENCHMARK(BM_QuicPairingHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions);

}  // namespace
