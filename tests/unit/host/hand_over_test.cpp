#include "host/hand_over.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/async.hpp"
#include "unit/host/running_host.hpp"

namespace zentra::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HandOverTest : public ::testing::Test {
 protected:

  void attach() { viewer::hub_attach_agent(*hub_, runtime::make_queue<viewer::AgentOutbound>(1).first); }

  zentra::testing::TempDir temp_{"zentra-handover-"};
  const fs::path dir_ = temp_.path();
  const fs::path ready_ = dir_ / "ready";
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
};

TEST_F(HandOverTest, ReadyFileHoldsExactlyTheVersionCodeOnceTheAgentAttached) {
  std::ofstream(ready_) << "previous content, longer than the code";
  std::thread agent([this] {
    std::this_thread::sleep_for(100ms);
    attach();
  });
  auto done = zentra::testing::run_async(complete_hand_over(hub_, ready_, 30s));
  agent.join();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(host::testing::read_text(ready_), "19");
}

TEST_F(HandOverTest, NoAgentWithinTheLimitLeavesTheReadyFileAlone) {
  std::ofstream(ready_) << "old";
  auto done = zentra::testing::run_async(complete_hand_over(hub_, ready_, 100ms));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "updated Core could not attach its capture agent");
  EXPECT_EQ(host::testing::read_text(ready_), "old");
}

TEST_F(HandOverTest, AnUnwritableReadyFileIsAnError) {
  attach();
  auto done = zentra::testing::run_async(complete_hand_over(hub_, dir_ / "missing" / "ready", 30s));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("(os error 2)"), std::string::npos) << done.error().message();
}

}  // namespace
}  // namespace zentra::host
