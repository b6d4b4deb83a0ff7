#include "network/device_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network_fixture.hpp"
#include "support/virtual_clock.hpp"
#include "transport/endpoint.hpp"

namespace zentra::network {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeviceListTest : public NetworkStepTest {
 protected:
  void SetUp() override {
    NetworkStepTest::SetUp();
    auto status = runtime::make_watch(NetworkStatus{.quic_port = 1234});
    status_tx_.emplace(std::move(status.first));
    status_rx_.emplace(std::move(status.second));
    const auto keys = transport::device_keypair_from_seed(
        base::SecretArray<32>(std::span<const std::uint8_t, 32>(base::random_array<32>())));
    auto bound =
        transport::bind_loopback_endpoint(runtime_->executor(), keys, directory_.allow_list);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    loopback_.emplace(std::move(bound->endpoint));
  }
  void TearDown() override {
    loopback_.reset();
    NetworkStepTest::TearDown();
  }

  DeviceListOutcome initial_list() {
    return run(load_initial_device_list(DeviceListStep{.api = *api_,
                                                       .directory = directory_,
                                                       .store = store_,
                                                       .logger = logger_,
                                                       .status = *status_tx_,
                                                       .loopback = *loopback_}));
  }
  bool loopback_closed() {
    return run([](transport::ServerEndpoint& e) -> asio::awaitable<bool> {
      co_return !(co_await transport::accept_connection(e)).has_value();
    }(*loopback_));
  }

  std::optional<runtime::WatchSender<NetworkStatus>> status_tx_;
  std::optional<runtime::WatchReceiver<NetworkStatus>> status_rx_;
  std::optional<transport::ServerEndpoint> loopback_;
  const TestViewer a_ = make_viewer("a");
  const TestViewer b_ = make_viewer("b");
};

TEST_F(DeviceListTest, LoadsTheListAndCountsEveryRecord) {
  // The host's own record and one with an unusable key count in the log line.
  std::string body = devices_body({a_, b_});
  body.insert(body.size() - 2, R"(,{"id":"c","name":"n","kind":"viewer","publicKey":"short"})");
  cloud_->script("GET", "/v1/devices", {.body = body});

  EXPECT_EQ(initial_list(), DeviceListOutcome::Loaded);

  EXPECT_EQ(admitted(a_), "a");
  EXPECT_EQ(admitted(b_), "b");
  EXPECT_THAT(log_lines(), ElementsAre("network: loaded 4 account devices"));
  EXPECT_FALSE(status_rx_->has_changed());
}

TEST_F(DeviceListTest, A401RevokesClosesTheListenerAndPublishesTheStatus) {
  cloud_->script("GET", "/v1/devices", {.status = 401, .body = "whatever"});

  EXPECT_EQ(initial_list(), DeviceListOutcome::Revoked);

  EXPECT_THAT(log_lines(),
              ElementsAre("network: device token rejected (401); waiting for re-registration"));
  EXPECT_TRUE(status_rx_->has_changed());
  EXPECT_EQ(status_rx_->borrow(), (NetworkStatus{.signal = cloud::signal_state::Revoked{},
                                                 .et = cloud::et_state::Revoked{}}));
  EXPECT_TRUE(loopback_closed());
  // The reason connected viewers are given.
  EXPECT_EQ(kRevokedCloseReason, "revoked");
  EXPECT_FALSE(fs::exists(roster_file()));
}

TEST_F(DeviceListTest, AnyOtherFailureIsLoggedAndTheDirectoryStaysEmpty) {
  cloud_->script("GET", "/v1/devices",
                 {.status = 500, .body = R"({"error":"e","message":"boom"})"});

  EXPECT_EQ(initial_list(), DeviceListOutcome::Failed);

  EXPECT_THAT(log_lines(),
              ElementsAre("network: initial device list failed: server returned HTTP 500: boom"));
  EXPECT_EQ(admitted(a_), std::nullopt);
  EXPECT_FALSE(status_rx_->has_changed());
}

// The refresh on virtual time against the real server: every 300 s, failures
// ignored, ended by the stop.
class DeviceRefreshTest : public DeviceListTest {
 protected:
  void start(runtime::WatchReceiver<bool> stop) {
    runtime::spawn(runtime_->executor(),
                   [](cloud::ServerApi api, state::HostStateHandle store,
                      viewer::ViewerDirectory directory, runtime::WatchReceiver<bool> stop,
                      std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                     co_await device_refresh_loop(std::move(api), std::move(store),
                                                  std::move(directory), std::move(stop));
                     *done = true;
                   }(*api_, store_, directory_, std::move(stop), ended_));
  }
  // The loop has reached its next wait: its one sleep is armed.
  bool asleep() {
    return eventually([&] { return clock_.sleepers() == 1; });
  }
  // Moves one refresh period on and waits for the loop to sleep again; the
  // period's one device-list request is then on record.
  bool one_period() {
    clock_.advance(kDeviceRefreshInterval);
    return asleep();
  }
  template <class Done>
  static bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  zentra::testing::VirtualClock clock_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DeviceRefreshTest, ReloadsEvery300SecondsAndIgnoresFailures) {
  cloud_->script("GET", "/v1/devices", {.body = devices_body({a_})}, 1);
  cloud_->script("GET", "/v1/devices", {.status = 401}, 1);
  cloud_->script("GET", "/v1/devices", {.status = 500}, 1);
  cloud_->script("GET", "/v1/devices", {.body = devices_body({b_})});
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  start(stop_rx);
  ASSERT_TRUE(asleep());

  // A second short of the period the sleep is still armed: nothing woke.
  clock_.advance(kDeviceRefreshInterval - 1s);
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_TRUE(cloud_->records().empty());
  clock_.advance(1s);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(admitted(a_), "a");
  EXPECT_EQ(cloud_->records("/v1/devices").size(), 1u);

  // One request a period, failed ones too, which change nothing.
  ASSERT_TRUE(one_period());  // the 401
  ASSERT_TRUE(one_period());  // the 500
  EXPECT_EQ(cloud_->records("/v1/devices").size(), 3u);
  EXPECT_EQ(admitted(a_), "a");
  ASSERT_TRUE(one_period());
  EXPECT_EQ(cloud_->records("/v1/devices").size(), 4u);
  EXPECT_EQ(admitted(b_), "b");
  EXPECT_EQ(admitted(a_), std::nullopt);

  stop_tx.send(true);
  EXPECT_TRUE(eventually([&] { return ended_->load(); }));
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_FALSE(status_rx_->has_changed());
}

TEST_F(DeviceRefreshTest, EndsWhenTheStopWatchCloses) {
  auto watch = runtime::make_watch(false);
  std::optional<runtime::WatchSender<bool>> stop_tx(std::move(watch.first));
  start(watch.second);
  stop_tx.reset();
  EXPECT_TRUE(eventually([&] { return ended_->load(); }));
  EXPECT_TRUE(cloud_->records().empty());
}

}  // namespace
}  // namespace zentra::network
