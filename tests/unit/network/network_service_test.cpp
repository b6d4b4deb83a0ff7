// The network service's cycles on the development cloud and virtual time:
// idle without a seed, the 401 that starts no children, a running cycle's
// folded status, the loopback bind retried as new cycles, a revocation in a
// running cycle, re-registration during a cycle's start, the end on a
// shutdown, the join deadline of a child that ignores the stop, and a device
// list that comes back after its cycle stopped.
#include "network/network_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/child_task.hpp"
#include "network_fixture.hpp"
#include "runtime/runtime.hpp"
#include "session/pairing.hpp"
#include "state/host_state_store.hpp"
#include "state/registration_watch.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::network::testing {
namespace {

using namespace std::chrono_literals;

// Real time allowed for the service to react; generous, nothing depends on it
// but the test's speed.
constexpr auto kPatience = 20s;

template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class NetworkServiceTest : public NetworkStepTest {
 protected:
  void SetUp() override {
    NetworkStepTest::SetUp();
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    shutdown_tx_.emplace(std::move(shutdown_tx));
    shutdown_rx_.emplace(std::move(shutdown_rx));
    auto [registration_tx, registration_rx] = runtime::make_watch<std::uint64_t>(0);
    registration_tx_.emplace(std::move(registration_tx));
    registration_rx_.emplace(std::move(registration_rx));
  }

  void register_host() {
    store_->with_lock([&](state::HostStateStore& store) {
      ASSERT_TRUE(store.set_registration(registration_.clone()));
      ASSERT_TRUE(store.device_signing_key());
    });
  }

  void start(LoopbackBinder bind_loopback = transport::bind_loopback_endpoint,
             CycleTimings timings = {}) {
    auto [status_sender, status] =
        runtime::make_watch(NetworkStatus{cloud::signal_state::Connecting{}, {}, {}, {}});
    status_.emplace(std::move(status));
    NetworkInputs inputs{.data_dir = dir_.path(),
                         .easytier_exe = dir_.path() / "no-such-easytier-core",
                         .sas = [] { return std::expected<void, platform::SasError>(); },
                         .logger = logger_,
                         .store = store_,
                         .hub = nullptr,
                         .registration = *registration_rx_,
                         .status = std::move(status_sender),
                         .shutdown = *shutdown_rx_,
                         .timings = timings,
                         .bind_loopback = std::move(bind_loopback)};
    runtime::spawn(runtime_->executor(),
                   [](NetworkInputs inputs,
                      std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
                     // Made outside the co_await: g++ 12 may destroy an argument
                     // temporary of a co_await expression twice.
                     auto run = network_run(std::move(inputs));
                     co_await std::move(run);
                     *ended = true;
                   }(std::move(inputs), ended_));
    started_ = true;
  }

  void shut_down_and_wait() {
    shutdown_tx_->send(true);
    ASSERT_TRUE(eventually([&] { return ended_->load(); }));
    EXPECT_EQ(status_->borrow(), idle_network_status());
  }

  std::size_t count_lines(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : log_lines())
      n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  void TearDown() override {
    if (started_ && !ended_->load()) shutdown_tx_->send(true);
    if (started_) eventually([&] { return ended_->load(); });
    NetworkStepTest::TearDown();
  }

  zentra::testing::VirtualClock clock_;
  std::optional<runtime::WatchSender<bool>> shutdown_tx_;
  std::optional<runtime::WatchReceiver<bool>> shutdown_rx_;
  std::optional<state::RegistrationSender> registration_tx_;
  std::optional<state::RegistrationWatch> registration_rx_;
  std::optional<runtime::WatchReceiver<NetworkStatus>> status_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  bool started_ = false;
};

TEST_F(NetworkServiceTest, WithoutSeedStaysIdleUntilShutdown) {
  store_->with_lock([&](state::HostStateStore& store) {
    ASSERT_TRUE(
        store.set_registration(registration_.clone()));  // a registration alone is not enough
  });
  start();
  ASSERT_TRUE(eventually([&] { return status_->borrow() == idle_network_status(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_lines("network: QUIC listening"), 0u);
  EXPECT_TRUE(cloud_->records().empty());
  shut_down_and_wait();
}

TEST_F(NetworkServiceTest, RejectedDeviceTokenStartsNoChildren) {
  register_host();
  cloud_->script("GET", "/v1/devices", {.status = 401, .body = "{}"});
  start();
  const NetworkStatus revoked{cloud::signal_state::Revoked{}, cloud::et_state::Revoked{}, {}, {}};
  ASSERT_TRUE(eventually([&] { return status_->borrow() == revoked; }));
  std::this_thread::sleep_for(200ms);
  clock_.advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_lines("network: device token rejected (401); waiting for re-registration"), 1u);
  EXPECT_EQ(count_lines("network: easytier-core.exe not found"), 0u);
  EXPECT_EQ(cloud_->records("/v1/roster").size(), 0u);
  EXPECT_EQ(cloud_->records("/v1/signal/ticket").size(), 0u);
  EXPECT_EQ(cloud_->records("/v1/et/credential").size(), 0u);
  EXPECT_EQ(cloud_->records("/v1/devices").size(), 1u);
  shut_down_and_wait();
}

// The wait of a failed bind has no company: the retry's pause is its one sleep.
TEST_F(NetworkServiceTest, LoopbackBindFailureIsRetriedEveryFiveSecondsAsANewCycle) {
  register_host();
  cloud_->script("GET", "/v1/devices", {.body = devices_body({})});
  std::atomic<int> binds{0};
  std::atomic<bool> failing{true};
  const auto refusal = transport::TransportError::io(std::string("address in use"));
  start([&](const asio::any_io_executor& executor, const transport::DeviceKeypair& keys,
            transport::SharedAllowList allow)
            -> std::expected<transport::BoundEndpoint, transport::TransportError> {
    ++binds;
    if (failing) return std::unexpected(refusal);
    return transport::bind_loopback_endpoint(executor, keys, std::move(allow));
  });
  const NetworkStatus refused{cloud::signal_state::Error{"quic bind: " + refusal.message()},
                              cloud::et_state::Stopped{},
                              {},
                              {}};
  const auto retry_pause_reached = [&] {
    return eventually([&] { return clock_.sleepers() == 1; });
  };
  ASSERT_TRUE(eventually([&] { return status_->borrow() == refused; }));
  ASSERT_TRUE(retry_pause_reached());
  clock_.advance(4900ms);
  EXPECT_EQ(clock_.sleepers(), 1u);  // the pause is still armed: nothing woke
  EXPECT_EQ(binds.load(), 1);
  clock_.advance(100ms);
  ASSERT_TRUE(eventually([&] { return binds.load() == 2; }));
  ASSERT_TRUE(retry_pause_reached());
  EXPECT_EQ(status_->borrow(), refused);
  EXPECT_EQ(count_lines("network: failed to bind QUIC loopback endpoint: " + refusal.message()),
            2u);
  EXPECT_TRUE(cloud_->records().empty());

  // Each retry reads the registration again: without one it stays idle.
  store_->with_lock([](state::HostStateStore& store) { ASSERT_TRUE(store.clear_registration()); });
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return status_->borrow() == idle_network_status(); }));
  EXPECT_EQ(binds.load(), 2);

  // A registration change ends the idle wait; the bind now works.
  failing = false;
  register_host();
  state::increment_registration(*registration_tx_);
  ASSERT_TRUE(eventually([&] { return status_->borrow().quic_port.has_value(); }));
  EXPECT_EQ(binds.load(), 3);
  EXPECT_EQ(count_lines("network: QUIC listening on 127.0.0.1:"), 1u);
  shut_down_and_wait();
}

// The signalling client's 401 in a running cycle: the cycle stops its
// children, shows revoked for both parts and waits for a registration change
// however much time passes.
TEST_F(NetworkServiceTest, RevocationInARunningCycleWaitsForReRegistration) {
  register_host();
  cloud_->script("GET", "/v1/devices", {.body = devices_body({})});
  cloud_->script("POST", "/v1/signal/ticket", {.status = 401, .body = "{}"}, 1);
  start();
  ASSERT_TRUE(eventually([&] { return count_lines("network: device revoked by server") == 1; }));
  const NetworkStatus revoked{cloud::signal_state::Revoked{}, cloud::et_state::Revoked{}, {}, {}};
  EXPECT_EQ(status_->borrow(), revoked);
  const auto lines = log_lines();
  EXPECT_EQ(lines.back(), "network: device revoked by server; waiting for re-registration");
  EXPECT_EQ(count_lines("signal: device token rejected (401); stopping"), 1u);
  EXPECT_EQ(count_lines("network: QUIC listening"), 1u);

  clock_.advance(10min);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_->borrow(), revoked);
  EXPECT_EQ(count_lines("network: QUIC listening"), 1u);
  EXPECT_EQ(cloud_->records("/v1/signal/ticket").size(), 1u);

  state::increment_registration(*registration_tx_);
  ASSERT_TRUE(eventually([&] { return count_lines("network: QUIC listening") == 2; }));
  ASSERT_TRUE(eventually([&] { return status_->borrow().quic_port.has_value(); }));
  shut_down_and_wait();
}

TEST_F(NetworkServiceTest, RunningCycleFoldsItsChildrenAndEndsOnShutdown) {
  register_host();
  cloud_->script("GET", "/v1/devices", {.body = devices_body({})});
  start();
  ASSERT_TRUE(eventually([&] { return status_->borrow().quic_port.has_value(); }));
  const NetworkStatus running = status_->borrow();
  EXPECT_EQ(running.et, cloud::EtStatus(cloud::et_state::NotInstalled{}));
  EXPECT_FALSE(running.lan_quic_port.has_value());
  EXPECT_EQ(
      count_lines("network: QUIC listening on 127.0.0.1:" + std::to_string(*running.quic_port)),
      1u);
  EXPECT_EQ(count_lines("network: easytier-core.exe not found; running without EasyTier"), 1u);
  shut_down_and_wait();
}

// Both changes come while the first cycle is still starting (held at the
// host-state lock): the cycle sees them as one and is replaced once.
TEST_F(NetworkServiceTest, TwoQuickRegistrationChangesGiveOneMoreCycle) {
  register_host();
  cloud_->script("GET", "/v1/devices", {.body = devices_body({})});
  store_->with_lock([&](state::HostStateStore&) {
    start();
    std::this_thread::sleep_for(100ms);
    state::increment_registration(*registration_tx_);
    state::increment_registration(*registration_tx_);
  });
  ASSERT_TRUE(eventually([&] { return count_lines("network: QUIC listening") == 2; }));
  std::this_thread::sleep_for(300ms);
  clock_.advance(20s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines("network: QUIC listening"), 2u);
  shut_down_and_wait();
}

// A browser invitation whose ICE-server request never comes back holds the
// signalling client, which awaits the handler without heeding the stop: the
// next cycle waits for it 3 s, no longer.
TEST_F(NetworkServiceTest, StuckSignallingClientDelaysTheNextCycleByItsDeadlineOnly) {
  register_host();
  store_->with_lock(
      [](state::HostStateStore& store) { ASSERT_TRUE(store.set_pin("246810").has_value()); });
  cloud_->script("GET", "/v1/devices", {.body = devices_body({})});
  cloud_->script("GET", "/v1/turn", {.hang = true});
  // The loopback loop's join gets a limit of its own, so that the signalling
  // one's (3 s, as in production) is told apart from it on the clock.
  const CycleTimings timings{.accept_loop_join = 1s};
  ASSERT_EQ(timings.signal_join, 3s);
  start(transport::bind_loopback_endpoint, timings);
  ASSERT_TRUE(eventually([&] { return count_lines("signal: connected") == 1; }));
  cloud_->command(
      "signal/send",
      R"({"frames":[{"text":"{\"type\":\"invite\",\"from\":\"v\",\"data\":{\"transport\":\"webrtc\",\"sdp\":\"v=0\"}}"}]})");
  ASSERT_TRUE(eventually([&] { return cloud_->records("/v1/turn").size() == 1; }));

  const runtime::TimePoint stopped_at = clock_.now();
  state::increment_registration(*registration_tx_);
  // The loopback loop's join is done and the signalling one's deadline armed.
  ASSERT_TRUE(eventually([&] { return clock_.sleeps_until(stopped_at + 3s); }));
  clock_.advance(2900ms);
  EXPECT_TRUE(clock_.sleeps_until(stopped_at + 3s));  // not yet due: nothing woke
  EXPECT_EQ(count_lines("network: QUIC listening"), 1u);
  clock_.advance(100ms);
  // The device refresh ended at the stop; only the stuck child cost time.
  ASSERT_TRUE(eventually([&] { return count_lines("network: QUIC listening") == 2; }));
  shut_down_and_wait();
}

// A QUIC invitation whose device list comes back only after the registration
// changed: the cycle that asked has stopped, so that late list (which no
// longer holds a paired device) neither prunes the pairing nor saves.
TEST_F(NetworkServiceTest, ADeviceListThatArrivesAfterItsCycleStoppedChangesNothing) {
  register_host();
  const TestViewer paired = make_viewer("paired");
  store_->with_lock([](state::HostStateStore& store) {
    ASSERT_TRUE(store.set_pin("246810").has_value());
    session::add_pairing(store.pairings(), "paired", "label", 1);
  });
  const auto pairing_kept = [&] {
    return store_->with_lock([](state::HostStateStore& store) {
      return store.pairings().items.size() == 1 &&
             store.pairings().items[0].viewer_device_id == "paired";
    });
  };
  cloud_->script("GET", "/v1/devices", {.body = devices_body({paired})}, 1);
  // Late enough that the stop comes first.
  cloud_->script("GET", "/v1/devices", {.body = devices_body({}), .delay_ms = 1500}, 1);
  cloud_->script("GET", "/v1/devices", {.body = devices_body({paired})});
  start();
  ASSERT_TRUE(eventually([&] { return count_lines("signal: connected") == 1; }));
  cloud_->command(
      "signal/send",
      R"({"frames":[{"text":"{\"type\":\"invite\",\"from\":\"v\",\"data\":{\"transport\":\"quic\"}}"}]})");
  ASSERT_TRUE(eventually([&] { return cloud_->records("/v1/devices").size() == 2; }));

  state::increment_registration(*registration_tx_);
  // The stop is sent before the joins; the signalling client, held by the
  // invitation, ends once the late list has been handled, and the next
  // cycle starts without any time passing on the clock.
  // The next cycle's own device list is loaded (the roster is not served).
  ASSERT_TRUE(eventually([&] { return count_lines("network: loaded ") == 2; }));
  EXPECT_EQ(cloud_->records("/v1/devices").size(), 3u);
  EXPECT_TRUE(pairing_kept());
  shut_down_and_wait();
  EXPECT_TRUE(pairing_kept());
}

// A child that ignores the stop holds the stop sequence up for its deadline
// only, and is left running.
TEST_F(NetworkServiceTest, StuckChildCostsAtMostItsDeadline) {
  auto [never_tx, never_rx] = runtime::make_watch(false);
  auto stuck = ChildTask::start(runtime_->executor(),
                                [](runtime::WatchReceiver<bool> never) -> asio::awaitable<void> {
                                  co_await runtime::wait(never.changed());
                                }(never_rx));
  auto quick =
      ChildTask::start(runtime_->executor(), []() -> asio::awaitable<void> { co_return; }());
  std::atomic<int> joined{-1};
  runtime::spawn(runtime_->executor(),
                 [](ChildTask stuck, std::atomic<int>& joined) -> asio::awaitable<void> {
                   joined = (co_await stuck.join(3s)) ? 1 : 0;
                 }(std::move(stuck), joined));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));  // the join's deadline
  clock_.advance(2900ms);
  EXPECT_EQ(clock_.sleepers(), 1u);  // not yet due: nothing woke
  EXPECT_EQ(joined.load(), -1);
  clock_.advance(100ms);
  ASSERT_TRUE(eventually([&] { return joined.load() != -1; }));
  EXPECT_EQ(joined.load(), 0);
  // Ended long ago: its join returns before any time passes.
  EXPECT_TRUE(run(quick.join(1s)));
  never_tx.send(true);
}

}  // namespace
}  // namespace zentra::network::testing
