#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "cloud/easytier_runner.hpp"
#include "cloud/et_config.hpp"
#include "et_fake_core.hpp"
#include "support/devcloud.hpp"

namespace zentra::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoreFolder;
using FetchResult = std::expected<state::EtGrant, ServerApiError>;

constexpr auto kFarExpiry = "2099-01-01T00:00:00Z";

state::EtGrant make_grant(std::string ipv4 = "10.144.0.7/24", std::string expires_at = kFarExpiry,
                          std::string credential = "cred-1") {
  state::EtGrant grant;
  grant.network_name = "net-1";
  grant.credential = base::SecretString(credential);
  grant.expires_at = std::move(expires_at);
  grant.peers = {"tcp://peer.example:11010"};
  grant.ipv4 = std::move(ipv4);
  return grant;
}

FetchResult failure(ServerApiError error) {
  return std::unexpected(std::move(error));
}

// The account server as the runner sees it: answers taken in order; once
// they run out, a request waits until it is abandoned.
class ScriptedServer {
 public:
  void push(FetchResult result) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(result));
  }
  int requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  EtCredentialFetch fetch() const {
    return [state = state_](const std::vector<std::string>& occupied) -> asio::awaitable<FetchResult> {
      std::optional<FetchResult> answer;
      {
        std::lock_guard lock(state->mutex);
        ++state->requests;
        state->occupied = occupied;
        if (!state->answers.empty()) {
          answer.emplace(std::move(state->answers.front()));
          state->answers.pop_front();
        }
      }
      if (answer) co_return std::move(*answer);
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return failure(ServerApiError::transport("abandoned"));
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<FetchResult> answers;
    int requests = 0;
    std::vector<std::string> occupied;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one easytier_run on its own thread and records every status it
// publishes and every line it logs.
class RunnerTest : public ::testing::Test {
 protected:
  ~RunnerTest() override {
    stop_tx_.send(true);
    if (thread_.joinable()) thread_.join();
  }

  void start(std::chrono::nanoseconds base_backoff = 2s) { start_with(server_.fetch(), base_backoff); }

  // `source` is the credential request or a ServerApi.
  template <class Source>
  void start_with(Source source, std::chrono::nanoseconds base_backoff) {
    auto [status_tx, status_rx] = runtime::make_watch<EtStatus>(et_state::Starting{});
    asio::co_spawn(context_,
                   easytier_run(std::move(source), fake_.paths(), "dev-1", {}, base_backoff, std::move(status_tx),
                                stop_rx_, runtime::open_logger(log_path().string(), false)),
                   [this](std::exception_ptr) { ended_ = true; });
    asio::co_spawn(context_, record_statuses(std::move(status_rx)), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }

  asio::awaitable<void> record_statuses(runtime::WatchReceiver<EtStatus> rx) {
    while (co_await runtime::wait(rx.changed()) == runtime::WatchEvent::changed) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(rx.borrow());
    }
  }

  std::filesystem::path log_path() const { return fake_.root() / "host.log"; }

  // The log's messages, without their time stamps.
  std::vector<std::string> log() const {
    std::istringstream in(FakeCoreFolder::read(log_path()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  std::vector<EtStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  EtStatus last_status() const {
    auto all = statuses();
    return all.empty() ? EtStatus{et_state::Starting{}} : all.back();
  }

  // Waits in real time, generously, for something the runner does.
  template <class F>
  bool eventually(F&& condition, std::chrono::seconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool log_has(std::size_t lines) const {
    return eventually([&] { return log().size() >= lines; });
  }
  bool ends() {
    if (!eventually([&] { return ended_.load(); })) return false;
    thread_.join();
    return true;
  }
  void stop() { stop_tx_.send(true); }

  FakeCoreFolder fake_;
  ScriptedServer server_;
  runtime::WatchSender<bool> stop_tx_ = runtime::make_watch(false).first;
  runtime::NetworkStopWatch stop_rx_ = stop_tx_.subscribe();
  asio::io_context context_;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  mutable std::mutex mutex_;
  std::vector<EtStatus> statuses_;
};

TEST_F(RunnerTest, A401StopsTheRunnerAndRevokedStays) {
  server_.push(failure(ServerApiError::unauthorized()));
  start();
  ASSERT_TRUE(ends());
  EXPECT_EQ(log(), std::vector<std::string>{"easytier: device token rejected (401); stopping"});
  EXPECT_EQ(statuses(), (std::vector<EtStatus>{et_state::Starting{}, et_state::Revoked{}}));
  EXPECT_FALSE(std::filesystem::exists(fake_.paths().config));
  EXPECT_FALSE(fake_.started(1));
}

TEST_F(RunnerTest, AStopAlreadySentPublishesOnlyStoppedAndRemovesTheConfiguration) {
  std::filesystem::create_directories(fake_.paths().config.parent_path());
  std::ofstream(fake_.paths().config) << "left over";
  stop();
  start();
  ASSERT_TRUE(ends());
  EXPECT_EQ(statuses(), std::vector<EtStatus>{et_state::Stopped{}});
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(std::filesystem::exists(fake_.paths().config));
}

TEST_F(RunnerTest, AStopDuringTheRequestEndsAtOnce) {
  start();
  ASSERT_TRUE(eventually([&] { return server_.requests() == 1; }));
  stop();
  ASSERT_TRUE(ends());
  EXPECT_EQ(last_status(), EtStatus{et_state::Stopped{}});
  EXPECT_TRUE(log().empty());
}

TEST_F(RunnerTest, RunsTheCoreOnTheGrantAndAStopKillsItAndRemovesTheConfiguration) {
  server_.push(make_grant());
  start();
  ASSERT_TRUE(fake_.wait_started(1));
  ASSERT_TRUE(log_has(1));
  const auto running = last_status();
  ASSERT_TRUE(std::holds_alternative<et_state::Running>(running));
  const auto& r = std::get<et_state::Running>(running);
  EXPECT_EQ(r.ipv4, "10.144.0.7");
  EXPECT_EQ(r.expires_at, kFarExpiry);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].starts_with("easytier: started ip=10.144.0.7 rpc=" + std::to_string(r.rpc_port) +
                                   " renew_in="))
      << log()[0];
  EXPECT_EQ(fake_.argv(1), et_command_args(fake_.paths().config, r.rpc_port));
  const EtConfig expected{"dev-1", "net-1", base::SecretString("cred-1"), {"tcp://peer.example:11010"},
                          "10.144.0.7/24"};
  EXPECT_EQ(fake_.config(1), write_et_config(expected).view());

  const int pid = fake_.pid(1);
  stop();
  ASSERT_TRUE(ends());
  EXPECT_TRUE(testing::process_ends(pid));
  EXPECT_FALSE(std::filesystem::exists(fake_.paths().config));
  EXPECT_EQ(last_status(), EtStatus{et_state::Stopped{}});
  EXPECT_EQ(log().size(), 1u);  // a stop logs nothing
}

TEST_F(RunnerTest, TheCredentialNeverReachesTheLogOrTheStatus) {
  server_.push(make_grant("10.144.0.7", kFarExpiry, "very-secret-credential"));
  start();
  ASSERT_TRUE(fake_.wait_started(1));
  stop();
  ASSERT_TRUE(ends());
  EXPECT_EQ(FakeCoreFolder::read(log_path()).find("very-secret"), std::string::npos);
  for (const auto& status : statuses())
    EXPECT_EQ(et_status_to_value(status).text().find("very-secret"), std::string::npos);
}

TEST_F(RunnerTest, InvalidAddressesAreRetriedAfterTheBackOff) {
  for (const auto* bad : {"10.0.0.300", "010.0.0.1", ""}) server_.push(make_grant(bad));
  server_.push(make_grant("10.0.0.9"));
  start(1ms);
  ASSERT_TRUE(fake_.wait_started(1));
  ASSERT_TRUE(log_has(4));
  const auto lines = log();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"easytier: invalid ipv4 in grant: 10.0.0.300",
                                      "easytier: invalid ipv4 in grant: 010.0.0.1",
                                      "easytier: invalid ipv4 in grant: "}));
  const auto all = statuses();
  EXPECT_NE(std::ranges::find(all, EtStatus{et_state::Error{"invalid ipv4 010.0.0.1"}}), all.end());
  EXPECT_TRUE(std::holds_alternative<et_state::Running>(last_status()));
  EXPECT_FALSE(fake_.started(2));
}

TEST_F(RunnerTest, TheFirstRejectionByAPeerReEnrolsAtOnce) {
  fake_.plan(1, "err 2026-12-14 WARN handshake: invalid proof and unknown credential\\n\n");
  server_.push(make_grant("10.0.0.1", kFarExpiry, "cred-1"));
  server_.push(make_grant("10.0.0.2", kFarExpiry, "cred-2"));
  start();
  ASSERT_TRUE(fake_.wait_started(2));
  ASSERT_TRUE(log_has(3));
  const auto lines = log();
  EXPECT_EQ(lines[1], "easytier: credential rejected by peer; re-enrolling");
  EXPECT_TRUE(lines[2].starts_with("easytier: started ip=10.0.0.2 ")) << lines[2];
  EXPECT_TRUE(testing::process_ends(fake_.pid(1)));
  EXPECT_NE(fake_.config(2).find("\"cred-2\""), std::string::npos);
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(RunnerTest, OtherLinesChangeNothingAndAreNotLogged) {
  fake_.plan(1,
             "out Invalid Proof And Unknown Credential\\n\n"
             "burst 300\n"
             "err \\xff\\xfe odd bytes\\r\\n\n");
  server_.push(make_grant());
  start();
  ASSERT_TRUE(fake_.wait_started(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log().size(), 1u);
  EXPECT_FALSE(fake_.started(2));
  EXPECT_TRUE(std::holds_alternative<et_state::Running>(last_status()));
}

// The runner on the real account client, against the development cloud.
TEST_F(RunnerTest, TakesItsGrantsFromTheAccountServer) {
  zentra::testing::DevCloud cloud;
  cloud.trust_ca();
  cloud.script("POST", "/v1/et/credential",
               {.status = 503, .body = R"({"error":"et_pool","message":"pool empty"})"}, 1);
  cloud.script("POST", "/v1/et/credential",
               {.body = R"({"networkName":"n","credential":"c-9","expiresAt":"2099-01-01T00:00:00Z",)"
                        R"("peers":[],"ipv4":"10.144.0.8"})"});
  auto api = server_api_new(cloud.origins().https, "device-token-1");
  ASSERT_TRUE(api) << api.error().message();
  start_with(std::move(*api), 10ms);
  ASSERT_TRUE(fake_.wait_started(1));
  ASSERT_TRUE(log_has(2));
  EXPECT_EQ(log()[0], "easytier: server unavailable (pool empty); retry in 0s");
  EXPECT_TRUE(log()[1].starts_with("easytier: started ip=10.144.0.8 ")) << log()[1];
  EXPECT_NE(fake_.config(1).find("local_private_key = \"c-9\""), std::string::npos);
  const auto requests = cloud.records("/v1/et/credential");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body(), R"({"occupied":[]})");
  EXPECT_EQ(requests[1].header_values("Authorization"), std::vector<std::string>{"Device device-token-1"});
}

}  // namespace
}  // namespace zentra::cloud
