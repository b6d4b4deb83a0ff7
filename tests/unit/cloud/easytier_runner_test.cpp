#include "cloud/easytier_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "cloud/et_config.hpp"
#include "et_fake_core.hpp"
#include "support/captured_log.hpp"
#include "support/devcloud.hpp"
#include "support/virtual_clock.hpp"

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

// An RFC 3339 expiry `ahead` from now, rounded up to the next whole second,
// so that three quarters of what remains has a known whole-second part.
std::string expiry_in(std::chrono::seconds ahead) {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 1 + ahead.count();
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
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
    return
        [state = state_](const std::vector<std::string>& occupied) -> asio::awaitable<FetchResult> {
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
          asio::steady_timer never(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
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

  void start(std::chrono::nanoseconds base_backoff = 2s) {
    start_with(server_.fetch(), base_backoff);
  }

  // `source` is the credential request or a ServerApi.
  template <class Source>
  void start_with(Source source, std::chrono::nanoseconds base_backoff) {
    auto [status_tx, status_rx] = runtime::make_watch<EtStatus>(et_state::Starting{});
    asio::co_spawn(context_,
                   easytier_run(std::move(source), paths_, "dev-1", {}, base_backoff,
                                std::move(status_tx), stop_rx_, log_.logger()),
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

  // The log's messages, without their time stamps.
  std::vector<std::string> log() const { return log_.messages(); }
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

  // Runtime sleeps, the renewal timer and the child's age on virtual time;
  // before start().
  void use_virtual_time() { clock_ = std::make_unique<zentra::testing::VirtualClock>(); }
  // Moves virtual time on once the runner waits on it.
  void advance(std::chrono::nanoseconds step) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() > 0; }));
    clock_->advance(std::chrono::duration_cast<runtime::Duration>(step));
  }
  // The log line `index`, once it is there.
  std::string log_line(std::size_t index) const {
    if (!log_has(index + 1)) return "<no log line " + std::to_string(index) + ">";
    return log()[index];
  }
  bool published(const EtStatus& status) const {
    const auto all = statuses();
    return std::ranges::find(all, status) != all.end();
  }

  // Declared first, so that it outlives the runner's thread.
  std::unique_ptr<zentra::testing::VirtualClock> clock_;
  FakeCoreFolder fake_;
  zentra::testing::CapturedLog log_;
  EtPaths paths_ = fake_.paths();
  ScriptedServer server_;
  runtime::WatchSender<bool> stop_tx_ = runtime::make_watch(false).first;
  runtime::WatchReceiver<bool> stop_rx_ = stop_tx_.subscribe();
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
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<et_state::Running>(last_status()); }));
  const auto running = last_status();
  ASSERT_TRUE(std::holds_alternative<et_state::Running>(running));
  const auto& r = std::get<et_state::Running>(running);
  EXPECT_EQ(r.ipv4, "10.144.0.7");
  EXPECT_EQ(r.expires_at, kFarExpiry);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].starts_with(
      "easytier: started ip=10.144.0.7 rpc=" + std::to_string(r.rpc_port) + " renew_in="))
      << log()[0];
  EXPECT_EQ(fake_.argv(1), et_command_args(fake_.paths().config, r.rpc_port));
  const EtConfig expected{"dev-1",
                          "net-1",
                          base::SecretString("cred-1"),
                          {"tcp://peer.example:11010"},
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
  for (const auto& line : log())
    EXPECT_EQ(line.find("very-secret"), std::string::npos) << line;
  for (const auto& status : statuses())
    EXPECT_EQ(et_status_to_value(status).text().find("very-secret"), std::string::npos);
}

TEST_F(RunnerTest, InvalidAddressesAreRetriedAfterTheBackOff) {
  use_virtual_time();
  const std::pair<std::string, std::chrono::seconds> refusals[] = {
      {"10.0.0.300", 2s}, {"010.0.0.1", 4s}, {"", 8s}};
  for (const auto& refusal : refusals)
    server_.push(make_grant(refusal.first));
  server_.push(make_grant("10.0.0.9"));
  start();
  int requests = 0;
  for (const auto& [bad, pause] : refusals) {
    SCOPED_TRACE("ipv4 \"" + bad + "\"");
    ++requests;
    EXPECT_EQ(log_line(requests - 1), "easytier: invalid ipv4 in grant: " + bad);
    // The status is a watch, so an observer may see only the latest of quick
    // changes; the back-off holds this one until virtual time moves on.
    const runtime::TimePoint retry_at = clock_->now() + pause;
    ASSERT_TRUE(eventually([&] { return clock_->sleeps_until(retry_at); }));
    EXPECT_TRUE(eventually([&] {
      return last_status() == EtStatus{et_state::Error{"invalid ipv4 " + bad}};
    })) << et_status_to_value(last_status()).text();
    clock_->advance(pause - 1ns);
    EXPECT_TRUE(clock_->sleeps_until(retry_at)) << "retried early";
    EXPECT_EQ(server_.requests(), requests) << "retried early";
    clock_->advance(1ns);
  }
  ASSERT_TRUE(fake_.wait_started(1));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<et_state::Running>(last_status()); }));
  EXPECT_EQ(server_.requests(), 4);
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
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<et_state::Running>(last_status()); }));
}

// The runner on the real account client, against the development cloud.
TEST_F(RunnerTest, TakesItsGrantsFromTheAccountServer) {
  zentra::testing::DevCloud cloud;
  cloud.trust_ca();
  cloud.script("POST", "/v1/et/credential",
               {.status = 503, .body = R"({"error":"et_pool","message":"pool empty"})"}, 1);
  cloud.script(
      "POST", "/v1/et/credential",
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
  EXPECT_EQ(requests[1].header_values("Authorization"),
            std::vector<std::string>{"Device device-token-1"});
}

TEST_F(RunnerTest, ServerUnavailableBacksOffTwoToSixtySeconds) {
  use_virtual_time();
  for (int i = 0; i < 7; ++i)
    server_.push(failure(ServerApiError::unavailable("pool empty")));
  start();
  std::size_t line = 0;
  for (const int seconds : {2, 4, 8, 16, 32, 60, 60}) {
    EXPECT_EQ(log_line(line), "easytier: server unavailable (pool empty); retry in " +
                                  std::to_string(seconds) + "s");
    EXPECT_TRUE(eventually([&] { return last_status() == EtStatus{et_state::Unavailable{}}; }));
    advance(std::chrono::seconds(seconds) - 1ns);
    // The retry's sleep is still armed: nothing woke.
    EXPECT_EQ(clock_->sleepers(), 1u) << "retried early after " << seconds << "s";
    EXPECT_EQ(log().size(), line + 1) << "retried early after " << seconds << "s";
    advance(1ns);
    ++line;
  }
  EXPECT_TRUE(eventually([&] { return server_.requests() == 8; }));
}

TEST_F(RunnerTest, OtherServerErrorsBackOffWithTheirDisplayText) {
  use_virtual_time();
  for (int i = 0; i < 3; ++i)
    server_.push(failure(ServerApiError::http(500, "internal", "boom")));
  server_.push(failure(ServerApiError::transport("connection refused")));
  start();
  std::size_t line = 0;
  for (const int seconds : {2, 4, 8}) {
    EXPECT_EQ(log_line(line++),
              "easytier: credential fetch failed (server returned HTTP 500: boom); retry in " +
                  std::to_string(seconds) + "s");
    advance(std::chrono::seconds(seconds));
  }
  EXPECT_EQ(log_line(3),
            "easytier: credential fetch failed (network error: connection refused); retry in 16s");
  EXPECT_TRUE(published(et_state::Error{"server returned HTTP 500: boom"}));
  EXPECT_TRUE(eventually([&] {
    return last_status() == EtStatus{et_state::Error{"network error: connection refused"}};
  }));
}

TEST_F(RunnerTest, AStopDuringARetryWaitEndsAtOnce) {
  use_virtual_time();
  server_.push(failure(ServerApiError::unavailable("x")));
  start();
  ASSERT_TRUE(log_has(1));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() > 0; }));
  stop();
  ASSERT_TRUE(ends());
  EXPECT_EQ(last_status(), EtStatus{et_state::Stopped{}});
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(RunnerTest, AFailedStartIsRetriedAfterTheBackOff) {
  use_virtual_time();
  server_.push(make_grant());
  server_.push(make_grant());
  paths_.exe = fake_.root() / "no-such-core";
  start();
  const std::string cause = "No such file or directory (os error 2)";
  EXPECT_EQ(log_line(0), "easytier: spawn failed (" + cause + "); retry in 2s");
  EXPECT_TRUE(eventually(
      [&] { return last_status() == EtStatus{et_state::Error{"spawn failed: " + cause}}; }));
  advance(2s);
  EXPECT_EQ(log_line(1), "easytier: spawn failed (" + cause + "); retry in 4s");
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(RunnerTest, AChildThatDiesYoungCountsAsAFailureAndOneThatLived15sDoesNot) {
  use_virtual_time();
  for (int n = 1; n <= 4; ++n) {
    server_.push(make_grant());
    fake_.plan(n, "await exit-" + std::to_string(n) + "\nexit " + std::to_string(n + 2) + "\n");
  }
  start();
  struct Life {
    std::chrono::seconds lived;
    std::string exit_text;
    int restart_in;
  };
  const Life lives[] = {{10s, "Ok(3)", 2}, {10s, "Ok(4)", 4}, {20s, "Ok(5)", 2}, {14s, "Ok(6)", 2}};
  int n = 0;
  for (const auto& life : lives) {
    ++n;
    ASSERT_TRUE(fake_.wait_started(n));
    // Each life logs two lines: started, then exited.
    const std::size_t line = 2 * (n - 1) + 1;
    ASSERT_TRUE(log_has(line));
    advance(life.lived);
    fake_.release("exit-" + std::to_string(n));
    EXPECT_EQ(log_line(line), "easytier: exited (" + life.exit_text + "); restarting in " +
                                  std::to_string(life.restart_in) + "s");
    EXPECT_TRUE(eventually([&] {
      return last_status() == EtStatus{et_state::Error{"easytier exited: " + life.exit_text}};
    }));
    if (n < 4) advance(std::chrono::seconds(life.restart_in));
  }
}

// A stopped group guard holds nothing up: the ended core's handle is
// dropped without waiting for the guard, and the core comes back after its
// back-off.
TEST_F(RunnerTest, AKilledCoreIsRestartedWhileItsGroupGuardIsStopped) {
  use_virtual_time();
  server_.push(make_grant());
  server_.push(make_grant());
  start();
  ASSERT_TRUE(fake_.wait_started(1));
  const int core = fake_.pid(1);
  const pid_t guard = zentra::testing::group_guard_of(core);
  ASSERT_GT(guard, 0);
  zentra::testing::StoppedGuard stopped(guard);
  ASSERT_TRUE(stopped.stopped());
  ::kill(core, SIGKILL);
  EXPECT_EQ(log_line(1), "easytier: exited (Ok(killed by signal 9 (SIGKILL))); restarting in 2s");
  advance(2s);
  EXPECT_TRUE(fake_.wait_started(2));
  EXPECT_TRUE(testing::process_ends(guard));
}

TEST_F(RunnerTest, ThePeerRejectionSequenceRestartsAtOnceThenAfter2sThen4s) {
  use_virtual_time();
  for (int n = 1; n <= 4; ++n) {
    server_.push(make_grant());
    if (n < 4) fake_.plan(n, "out peer 9: invalid proof and unknown credential\\n\n");
  }
  start();
  ASSERT_TRUE(fake_.wait_started(2));  // the first rejection restarts at once
  EXPECT_TRUE(testing::process_ends(fake_.pid(1)));
  ASSERT_TRUE(log_has(4));
  // Each pause, a moment short of its end, is still armed: nothing woke.
  for (const auto& [pause, next] : {std::pair{2s, 3}, std::pair{4s, 4}}) {
    const runtime::TimePoint restart_at = clock_->now() + pause;
    ASSERT_TRUE(eventually([&] { return clock_->sleeps_until(restart_at); }));
    clock_->advance(pause - 1ns);
    EXPECT_TRUE(clock_->sleeps_until(restart_at));
    EXPECT_FALSE(fake_.started(next));
    clock_->advance(1ns);
    ASSERT_TRUE(fake_.wait_started(next));
  }
  const auto lines = log();
  for (const std::size_t i : {1u, 3u, 5u})
    EXPECT_EQ(lines[i], "easytier: credential rejected by peer; re-enrolling");
  EXPECT_EQ(server_.requests(), 4);
}

TEST_F(RunnerTest, RenewalRestartsWithANewGrantAndResetsTheFailureCount) {
  use_virtual_time();
  server_.push(make_grant("10.0.0.1", expiry_in(19s)));
  server_.push(make_grant("10.0.0.2", "next tuesday"));
  server_.push(make_grant("10.0.0.3", expiry_in(3600s)));
  server_.push(make_grant("10.0.0.4"));
  fake_.plan(3, "out invalid proof and unknown credential\\n\n");
  start();
  EXPECT_TRUE(log_line(0).ends_with(" renew_in=30s")) << log_line(0);
  // Each start must have taken its record folder before it is killed, so
  // that start 3 plays plan 3.
  ASSERT_TRUE(fake_.wait_started(1));
  advance(30s);
  EXPECT_EQ(log_line(1), "easytier: renewing credential");
  EXPECT_TRUE(log_line(2).starts_with("easytier: started ip=10.0.0.2 ")) << log_line(2);
  EXPECT_TRUE(log_line(2).ends_with(" renew_in=43200s")) << log_line(2);
  EXPECT_TRUE(testing::process_ends(fake_.pid(1)));
  ASSERT_TRUE(fake_.wait_started(2));
  advance(43200s);
  EXPECT_EQ(log_line(3), "easytier: renewing credential");
  // The expiry was written against the wall clock when the grant was queued,
  // and renewal reads the wall clock: a slow run (sanitizers) loses a few
  // real seconds in between, so 3/4 of the hour is 2700 s or a little less.
  const std::string renewed = log_line(4);
  const auto at = renewed.rfind(" renew_in=");
  ASSERT_NE(at, std::string::npos) << renewed;
  const int renew_in = std::stoi(renewed.substr(at + std::string_view(" renew_in=").size()));
  EXPECT_LE(renew_in, 2700) << renewed;
  EXPECT_GE(renew_in, 2690) << renewed;
  // Start 3 meets a rejection: after the renewals the count is 0, so the
  // runner re-enrols at once.
  EXPECT_EQ(log_line(5), "easytier: credential rejected by peer; re-enrolling")
      << ::testing::PrintToString(log());
  ASSERT_TRUE(fake_.wait_started(4));
  EXPECT_TRUE(log_line(6).starts_with("easytier: started ip=10.0.0.4 ")) << log_line(6);
}

}  // namespace
}  // namespace zentra::cloud
