#include "host/agent_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "runtime/watch.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"
#include "unit/host/running_host.hpp"

namespace zentra::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

// A supervisor on a private io_context thread, with an agent script that
// records each start ("start {pid} {args}") and then waits.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = write_agent("zentra-agent.exe", "exec sleep 30");
    logger_ = runtime::open_logger((dir_ / "log").string(), false);
  }
  fs::path write_agent(const char* name, const char* then) const {
    const fs::path agent = dir_ / name;
    std::ofstream(agent) << "#!/bin/sh\necho \"start $$ $*\" >> " << (dir_ / "starts").string()
                         << "\n"
                         << then << "\n";
    fs::permissions(agent, fs::perms::owner_all);
    return agent;
  }
  void TearDown() override { stop(); }

  void run_supervisor(const fs::path& agent) {
    asio::co_spawn(io_, agent_supervisor(agent, logger_, shutdown_rx_),
                   [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    shutdown_tx_.send(true);
    thread_.join();
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "starts"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  pid_t agent_pid(std::size_t start) const {
    return static_cast<pid_t>(std::stol(starts().at(start).substr(6)));
  }

  zentra::testing::TempDir temp_{"zentra-supervisor-"};
  const fs::path dir_ = temp_.path();
  fs::path agent_;
  runtime::Logger logger_;
  asio::io_context io_;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  runtime::WatchSender<bool> shutdown_tx_ = runtime::make_watch(false).first;
  runtime::ShutdownWatch shutdown_rx_ = shutdown_tx_.subscribe();
};

TEST_F(SupervisorTest, StartsTheAgentAtOnceWithDevAndKillsItAtTheStop) {
  run_supervisor(agent_);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const pid_t pid = agent_pid(0);
  EXPECT_TRUE(starts()[0].ends_with(" --dev")) << starts()[0];
  ASSERT_TRUE(eventually([&] { return testing::process_running(pid); }));
  stop();
  EXPECT_TRUE(ended_);
  // Killed and reaped before the supervisor ended.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(read_text(dir_ / "log"), "");
}

TEST_F(SupervisorTest, AStopSentBeforeItRunsStartsNothing) {
  shutdown_tx_.send(true);
  run_supervisor(agent_);
  thread_.join();
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(starts().empty());
}

TEST_F(SupervisorTest, ClosedShutdownWatchEndsIt) {
  run_supervisor(agent_);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const pid_t pid = agent_pid(0);
  {
    auto gone = std::move(shutdown_tx_);
  }
  thread_.join();
  EXPECT_TRUE(ended_);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisorTest, AFailedStartIsLoggedWithTheSystemText) {
  run_supervisor(dir_ / "missing-agent.exe");
  ASSERT_TRUE(eventually([&] { return !read_text(dir_ / "log").empty(); }));
  const std::string log = read_text(dir_ / "log");
  EXPECT_NE(log.find(" spawn agent failed: No such file or directory (os error 2)\n"),
            std::string::npos)
      << log;
  stop();
  EXPECT_TRUE(ended_);
}

// The restart rhythm, on virtual time: an agent that ends at once is started
// again exactly 2 s later, every time, and its exits are not logged; a
// missing agent gives one log line per attempt.
class SupervisorRhythmTest : public SupervisorTest {
 protected:
  // The supervisor has reached its pause: the agent has ended (or failed)
  // and the 2 s sleep waits on the clock.
  bool pausing() const {
    return eventually([&] { return clock_.sleepers() == 1; });
  }
  zentra::testing::VirtualClock clock_;
};

TEST_F(SupervisorRhythmTest, AnAgentThatEndsAtOnceIsRestartedEveryTwoSeconds) {
  run_supervisor(write_agent("quick-agent.exe", "exit 3"));
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] { return starts().size() == round; })) << round;
    ASSERT_TRUE(pausing()) << round;
    clock_.advance(kAgentRestartDelay - 1ms);
    EXPECT_EQ(clock_.sleepers(), 1u) << "the pause woke before its 2 s";  // still armed
    EXPECT_EQ(starts().size(), round) << "restarted before its 2 s";
    clock_.advance(1ms);
  }
  ASSERT_TRUE(eventually([&] { return starts().size() == 4; }));
  EXPECT_EQ(read_text(dir_ / "log"), "");
}

TEST_F(SupervisorRhythmTest, AMissingAgentIsLoggedOncePerAttempt) {
  run_supervisor(dir_ / "missing-agent.exe");
  auto lines = [&] {
    const std::string log = read_text(dir_ / "log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] { return lines() == round; })) << round;
    ASSERT_TRUE(pausing());
    clock_.advance(kAgentRestartDelay);
  }
}

TEST_F(SupervisorRhythmTest, AStopDuringThePauseEndsItWithoutARestart) {
  run_supervisor(write_agent("quick-agent.exe", "exit 0"));
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  ASSERT_TRUE(pausing());
  shutdown_tx_.send(false);  // any change is a stop
  thread_.join();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(clock_.sleepers(), 0u);  // the pause went with the supervisor
  clock_.advance(kAgentRestartDelay);
  EXPECT_EQ(starts().size(), 1u);
}

}  // namespace
}  // namespace zentra::host
