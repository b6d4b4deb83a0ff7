#include "network/device_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network_fixture.hpp"
#include "transport/endpoint.hpp"

namespace zentra::network {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kInterval = 100ms;

class DeviceListTest : public NetworkStepTest {
 protected:
  void SetUp() override {
    NetworkStepTest::SetUp();
    auto status = runtime::make_watch(NetworkStatus{.quic_port = 1234});
    status_tx_.emplace(std::move(status.first));
    status_rx_.emplace(std::move(status.second));
    const auto keys = transport::device_keypair_from_seed(base::SecretArray<32>(
        std::span<const std::uint8_t, 32>(base::random_array<32>())));
    auto bound = transport::bind_loopback_endpoint(runtime_->executor(), keys, directory_.allow_list);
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
  EXPECT_FALSE(fs::exists(roster_file()));
}

TEST_F(DeviceListTest, AnyOtherFailureIsLoggedAndTheDirectoryStaysEmpty) {
  cloud_->script("GET", "/v1/devices", {.status = 500, .body = R"({"error":"e","message":"boom"})"});

  EXPECT_EQ(initial_list(), DeviceListOutcome::Failed);

  EXPECT_THAT(log_lines(),
              ElementsAre("network: initial device list failed: server returned HTTP 500: boom"));
  EXPECT_EQ(admitted(a_), std::nullopt);
  EXPECT_FALSE(status_rx_->has_changed());
}

TEST_F(DeviceListTest, TheRefreshReloadsUntilStoppedAndIgnoresFailures) {
  cloud_->script("GET", "/v1/devices", {.body = devices_body({a_})}, 1);
  cloud_->script("GET", "/v1/devices", {.status = 401}, 1);
  cloud_->script("GET", "/v1/devices", {.body = devices_body({b_})});
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  std::atomic<bool> ended = false;
  runtime::spawn(runtime_->executor(),
                 [](cloud::ServerApi api, state::HostStateHandle store,
                    viewer::ViewerDirectory directory, runtime::WatchReceiver<bool> stop,
                    std::atomic<bool>* done) -> asio::awaitable<void> {
                   co_await device_refresh_loop(std::move(api), std::move(store),
                                                std::move(directory), std::move(stop), kInterval);
                   *done = true;
                 }(*api_, store_, directory_, stop_rx, &ended));

  // Three refreshes: a, then a kept through the 401, then b.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (cloud_->records("/v1/devices").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(cloud_->records("/v1/devices").size(), 3u);
  while (admitted(b_) != "b" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(admitted(b_), "b");
  EXPECT_EQ(admitted(a_), std::nullopt);

  stop_tx.send(true);
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DeviceListTest, TheRefreshWaitsAWholeIntervalFirstAndEndsWhenTheStopGoes) {
  auto watch = runtime::make_watch(false);
  std::optional<runtime::WatchSender<bool>> stop_tx(std::move(watch.first));
  std::atomic<bool> ended = false;
  runtime::spawn(runtime_->executor(),
                 [](cloud::ServerApi api, state::HostStateHandle store,
                    viewer::ViewerDirectory directory, runtime::WatchReceiver<bool> stop,
                    std::atomic<bool>* done) -> asio::awaitable<void> {
                   co_await device_refresh_loop(std::move(api), std::move(store),
                                                std::move(directory), std::move(stop));
                   *done = true;
                 }(*api_, store_, directory_, watch.second, &ended));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cloud_->records().empty());
  stop_tx.reset();  // a closed watch stops it too
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zentra::network
