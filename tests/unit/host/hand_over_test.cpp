#include "host/hand_over.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"
#include "unit/host/running_host.hpp"

namespace zentra::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HandOverTest : public ::testing::Test {
 protected:
  using Outcome = std::expected<void, HostError>;

  void attach() {
    viewer::hub_attach_agent(*hub_, runtime::make_queue<viewer::AgentOutbound>(1).first);
  }

  // Runs the hand-over with its real limit on virtual time, moving the clock
  // one poll on whenever both its waits (the poll and the limit) are armed;
  // the agent attaches in the poll interval that ends at `attach_after`,
  // never when absent.
  // Returns the outcome and the virtual time it took.
  std::pair<Outcome, runtime::Duration> hand_over(std::optional<runtime::Duration> attach_after) {
    constexpr std::size_t kArmedWaits = 2;
    asio::io_context io;
    const runtime::TimePoint start = clock_.now();
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await complete_hand_over(hub_, ready_); },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          bool attached = false;
          while (!outcome) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (clock_.sleepers() != kArmedWaits) continue;
            const runtime::TimePoint next = clock_.now() + kAgentAttachPoll;
            if (!attached && attach_after && next - start >= *attach_after) {
              attach();  // in the poll interval that ends at `attach_after`
              attached = true;
            }
            clock_.advance(kAgentAttachPoll);
          }
        },
        asio::detached);
    io.run();
    return {std::move(*outcome), clock_.now() - start};
  }

  zentra::testing::VirtualClock clock_;
  zentra::testing::TempDir temp_{"zentra-handover-"};
  const fs::path dir_ = temp_.path();
  const fs::path ready_ = dir_ / "ready";
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
};

TEST(HandOverTimings, ProductionValues) {
  EXPECT_EQ(kAgentAttachPoll, 50ms);
  EXPECT_EQ(kAgentAttachLimit, 5s);
}

// An agent that attaches at the last poll before the limit is found by it.
TEST_F(HandOverTest, ReadyFileHoldsExactlyTheVersionCodeOnceTheAgentAttached) {
  std::ofstream(ready_) << "previous content, longer than the code";
  auto [done, took] = hand_over(kAgentAttachLimit - kAgentAttachPoll);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(took, kAgentAttachLimit - kAgentAttachPoll);
  EXPECT_EQ(host::testing::read_text(ready_), "19");
}

TEST_F(HandOverTest, NoAgentWithinTheLimitLeavesTheReadyFileAlone) {
  std::ofstream(ready_) << "old";
  auto [done, took] = hand_over(std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "updated Core could not attach its capture agent");
  EXPECT_EQ(took, runtime::Duration(kAgentAttachLimit));
  EXPECT_EQ(host::testing::read_text(ready_), "old");
}

TEST_F(HandOverTest, AnUnwritableReadyFileIsAnError) {
  attach();
  auto done = zentra::testing::run_async(complete_hand_over(hub_, dir_ / "missing" / "ready", 30s));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("(os error 2)"), std::string::npos)
      << done.error().message();
}

}  // namespace
}  // namespace zentra::host
