// The EasyTier runner as the network service runs it: a child task on the
// two-thread worker context, on the real account client against the
// development cloud, its core killed again and again. Every restart fetches a
// new grant over HTTPS; none of those requests may end as cancelled.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <iterator>
#include <thread>

#include "cloud/easytier_runner.hpp"
#include "network/child_task.hpp"
#include "support/captured_log.hpp"
#include "support/devcloud.hpp"
#include "unit/cloud/et_fake_core.hpp"

namespace zentra::network {
namespace {

using namespace std::chrono_literals;
using cloud::testing::FakeCoreFolder;
using cloud::testing::KillAtEnd;

// As many threads as the host's worker context runs.
constexpr int kWorkerThreads = 2;
constexpr int kKills = 8;

TEST(EasyTierRestart, EveryRestartFetchesItsGrantWithoutACancelledRequest) {
  FakeCoreFolder fake;
  KillAtEnd kill_at_end;
  zentra::testing::CapturedLog log;
  zentra::testing::DevCloud devcloud;
  devcloud.trust_ca();
  devcloud.script(
      "POST", "/v1/et/credential",
      {.body = R"({"networkName":"n","credential":"c-1","expiresAt":"2099-01-01T00:00:00Z",)"
               R"("peers":[],"ipv4":"10.144.0.8"})"});
  auto api = cloud::server_api_new(devcloud.origins().https, "device-token-1");
  ASSERT_TRUE(api) << api.error().message();

  asio::io_context context(kWorkerThreads);
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  auto [status_tx, status_rx] = runtime::make_watch<cloud::EtStatus>(cloud::et_state::Starting{});
  auto child =
      ChildTask::start(context.get_executor(),
                       cloud::easytier_run(std::move(*api), fake.paths(), "dev-1", {}, 10ms,
                                           std::move(status_tx), std::move(stop_rx), log.logger()));
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkerThreads; ++i)
    workers.emplace_back([&] { context.run(); });

  for (int start = 1; start <= kKills; ++start) {
    ASSERT_TRUE(fake.wait_started(start, 30s)) << "start " << start;
    const int pid = fake.pid(start);
    kill_at_end.add(pid);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(cloud::testing::process_ends(pid));
  }
  ASSERT_TRUE(fake.wait_started(kKills + 1, 30s));
  kill_at_end.add(fake.pid(kKills + 1));
  stop_tx.send(true);
  for (auto& worker : workers)
    worker.join();

  std::vector<std::string> failed_fetches;
  std::ranges::copy_if(
      log.messages(), std::back_inserter(failed_fetches),
      [](const std::string& m) { return m.find("credential fetch failed") != std::string::npos; });
  std::cout << "failed credential fetches: " << failed_fetches.size() << " of "
            << devcloud.records("/v1/et/credential").size() << "\n";
  EXPECT_TRUE(failed_fetches.empty()) << ::testing::PrintToString(failed_fetches);
}

}  // namespace
}  // namespace zentra::network
