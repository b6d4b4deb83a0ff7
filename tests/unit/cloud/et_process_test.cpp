#include "cloud/et_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "et_fake_core.hpp"

namespace zentra::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoreFolder;

EtConfig sample_config() {
  return EtConfig{
      "dev-1", "net-1", base::SecretString("credential-1"), {"tcp://peer:11010"}, "10.144.0.7/24"};
}

class EtProcessTest : public ::testing::Test {
 protected:
  EtProcess spawn(const EtPaths& paths) {
    auto child = spawn_easytier(context_.get_executor(), paths, sample_config());
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }
  // Every line until the queue closes (both streams ended).
  std::vector<std::string> drain(EtProcess& child) {
    std::vector<std::string> lines;
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> {
          while (auto line = co_await runtime::wait(child.lines.recv()))
            lines.push_back(std::move(*line));
        },
        asio::detached);
    context_.restart();
    context_.run_for(20s);
    return lines;
  }
  EtExit wait_exit(EtProcess& child) {
    std::optional<EtExit> exit;
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> { exit = co_await runtime::wait(et_process_wait(child)); },
        asio::detached);
    context_.restart();
    while (!exit && context_.run_one_for(20s) > 0) {
    }
    return exit.value();
  }

  FakeCoreFolder fake_;
  asio::io_context context_;
};

TEST_F(EtProcessTest, StartsTheCoreWithItsArgumentsAndAPrivateConfiguration) {
  auto child = spawn(fake_.paths());
  ASSERT_TRUE(fake_.wait_started(1));
  EXPECT_NE(child.rpc_port, 0);
  EXPECT_NE(child.rpc_port, 15888);
  EXPECT_NE(child.rpc_port, 15999);
  EXPECT_EQ(fake_.argv(1), et_command_args(fake_.paths().config, child.rpc_port));
  EXPECT_EQ(fake_.config(1), write_et_config(sample_config()).view());
  struct stat st{};
  ASSERT_EQ(::stat(fake_.paths().config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EtProcessTest, BothStreamsArriveAsLinesAndBadBytesDoNotStopTheReader) {
  fake_.plan(1,
             "out abc\\r\\ndef\\n\\nxyz\n"
             "err e1\\r\\n\\xff bad\\n\n"
             "err tail\n"
             "exit 0\n");
  auto child = spawn(fake_.paths());
  auto lines = drain(child);
  auto position = [&](const std::string& line) {
    return std::ranges::find(lines, line) - lines.begin();
  };
  EXPECT_LT(position("abc"), position("def"));
  EXPECT_LT(position("def"), position("xyz"));
  EXPECT_LT(position("e1"), position("tail"));
  std::ranges::sort(lines);
  std::vector<std::string> expected{"abc", "def", "", "xyz", "e1", "\xEF\xBF\xBD bad", "tail"};
  std::ranges::sort(expected);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(et_exit_text(wait_exit(child)), "Ok(0)");
}

TEST_F(EtProcessTest, AFullQueueHoldsTheChildBackUntilTheLinesAreTaken) {
  // Far more than the queue and a pipe hold: the child blocks in its writes.
  constexpr int kLines = 20000;
  fake_.plan(1, "burst " + std::to_string(kLines) + "\nexit 7\n");
  auto child = spawn(fake_.paths());
  // Until the queue is full (the fake core can take seconds to start on a
  // busy machine), then a while longer, in which it must take no more.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (child.lines.size() < kEtLineQueueSize && std::chrono::steady_clock::now() < limit)
    context_.run_for(10ms);
  context_.run_for(300ms);
  EXPECT_EQ(child.lines.size(), kEtLineQueueSize);
  auto still_running = child.process.try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running);

  const auto lines = drain(child);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; i += 997)
    EXPECT_EQ(lines[i], "burst line " + std::to_string(i));
  EXPECT_EQ(et_exit_text(wait_exit(child)), "Ok(7)");
}

TEST_F(EtProcessTest, ExitTexts) {
  fake_.plan(1, "exit 255\n");
  fake_.plan(2, "signal 15\n");
  auto first = spawn(fake_.paths());
  EXPECT_EQ(et_exit_text(wait_exit(first)), "Ok(255)");
  auto second = spawn(fake_.paths());
  EXPECT_EQ(et_exit_text(wait_exit(second)), "Ok(killed by signal 15 (SIGTERM))");
  const EtExit failed = std::unexpected(platform::ProcessError::from_os(EBADF));
  EXPECT_EQ(et_exit_text(failed), "Err(" + failed.error().message() + ")");
  EXPECT_EQ(et_exit_text(platform::ExitStatus{-1, 0}), "Ok(4294967295)");
}

TEST_F(EtProcessTest, KillEndsTheChildAndClosesTheLines) {
  auto child = spawn(fake_.paths());
  ASSERT_TRUE(fake_.wait_started(1));
  const int pid = fake_.pid(1);
  bool killed = false;
  asio::co_spawn(
      context_,
      [&]() -> asio::awaitable<void> {
        co_await et_process_kill(child);
        killed = true;
      },
      asio::detached);
  context_.run_for(5s);
  EXPECT_TRUE(killed);
  EXPECT_TRUE(testing::process_ends(pid));
  EXPECT_TRUE(drain(child).empty());
}

TEST_F(EtProcessTest, KillReachesWhatTheChildStartedItself) {
  testing::KillAtEnd leftovers;
  fake_.plan(1, "fork\n");
  auto child = spawn(fake_.paths());
  ASSERT_TRUE(fake_.wait_started(1));
  leftovers.add(fake_.pid(1));
  const int helper = fake_.helper_pid(1);
  ASSERT_GT(helper, 0);
  leftovers.add(helper);
  asio::co_spawn(context_, et_process_kill(child), asio::detached);
  context_.run_for(5s);
  EXPECT_TRUE(testing::process_ends(helper));
  // The helper held the pipes open; with it gone the lines end too.
  EXPECT_TRUE(drain(child).empty());
}

TEST_F(EtProcessTest, ReleasingTheProcessKillsTheChildAndWhatItStarted) {
  testing::KillAtEnd leftovers;
  fake_.plan(1, "fork\n");
  auto child = std::make_optional(spawn(fake_.paths()));
  ASSERT_TRUE(fake_.wait_started(1));
  const int pid = fake_.pid(1);
  leftovers.add(pid);
  const int helper = fake_.helper_pid(1);
  ASSERT_GT(helper, 0);
  leftovers.add(helper);
  child.reset();
  EXPECT_TRUE(testing::process_ends(pid));
  EXPECT_TRUE(testing::process_ends(helper));
}

// A core that has ended on its own leaves its helper behind in its group;
// releasing the ended core's handle still ends the helper.
TEST_F(EtProcessTest, ReleasingAnEndedCoreEndsWhatItLeftBehind) {
  testing::KillAtEnd leftovers;
  fake_.plan(1, "fork\nexit 4\n");
  auto child = std::make_optional(spawn(fake_.paths()));
  const int helper = fake_.helper_pid(1);
  ASSERT_GT(helper, 0);
  leftovers.add(helper);
  EXPECT_EQ(et_exit_text(wait_exit(*child)), "Ok(4)");
  EXPECT_FALSE(testing::process_ends(helper, 0s));
  child.reset();
  EXPECT_TRUE(testing::process_ends(helper));
}

TEST_F(EtProcessTest, AMissingExecutableFailsWithTheSystemTextAndKeepsTheConfiguration) {
  auto paths = fake_.paths();
  paths.exe = fake_.root() / "no-such-core";
  auto child = spawn_easytier(context_.get_executor(), paths, sample_config());
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("No such file or directory"), std::string::npos)
      << child.error().message();
  EXPECT_TRUE(std::filesystem::exists(paths.config));
}

TEST(EtLoopbackPort, ExcludedPortsAreSkippedForSixteenTries) {
  auto script = [](std::vector<std::uint16_t> ports) {
    return
        [ports, i = std::size_t{0}]() mutable -> std::expected<std::uint16_t, platform::IoError> {
          return ports.at(i++);
        };
  };
  EXPECT_EQ(pick_loopback_port_with(script({15888, 15999, 15888, 41000})), 41000);
  const auto refused = pick_loopback_port_with(script(std::vector<std::uint16_t>(16, 15999)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no usable loopback port");
  const auto failing =
      pick_loopback_port_with([]() -> std::expected<std::uint16_t, platform::IoError> {
        return std::unexpected(platform::IoError::other("boom"));
      });
  EXPECT_EQ(failing.error().message(), "boom");

  const auto real = pick_loopback_port();
  ASSERT_TRUE(real);
  EXPECT_NE(*real, 0);
}

}  // namespace
}  // namespace zentra::cloud

namespace zentra::cloud {
namespace {

// The host may be ended at any moment from outside; its EasyTier child must
// go with it.
TEST(EtHostDeath, KillingTheRunnersProcessLeavesNoCoreRunning) {
  FakeCoreFolder fake;
  testing::KillAtEnd leftovers;
  fake.plan(1, "fork\n");
  asio::io_context context;
  platform::Command command;
  command.program = ZENTRA_ET_RUNNER_PROBE;
  command.args = {fake.paths().exe.string(), fake.paths().config.string()};
  auto probe = platform::spawn(context.get_executor(), command);
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_TRUE(fake.wait_started(1));
  const int core = fake.pid(1);
  leftovers.add(core);
  const int helper = fake.helper_pid(1);
  ASSERT_GT(helper, 0);
  leftovers.add(helper);
  // The core's guard has accepted its start: a guard whose program died
  // before it could see who started it refuses to act.
  ASSERT_GT(zentra::testing::group_guard_of(core, std::chrono::seconds(10), probe->pid()), 0);
  ASSERT_TRUE(probe->kill());  // SIGKILL: the runner gets no chance to clean up
  EXPECT_TRUE(testing::process_ends(core));
  // What the core started itself goes too.
  EXPECT_TRUE(testing::process_ends(helper));
}

}  // namespace
}  // namespace zentra::cloud
