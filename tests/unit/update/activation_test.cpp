// Hand-overs to stub builds: shell scripts standing in for the new
// zentra-host.exe, started for real in their own process group.
#include "update/activation.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/autostart.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"
#include "update_fixture.hpp"

namespace zentra::update {
namespace {

using testing::tree;
using zentra::testing::read_text;
namespace fs = std::filesystem;

// The first line of a file the stub wrote.
std::string first_line(const fs::path& path) {
  std::string text = read_text(path);
  return text.substr(0, text.find('\n'));
}

class Activation : public ::testing::Test {
 protected:
  // A staged version-20 build whose host runs `act`.
  StagedUpdate stage(std::string_view act, unsigned host_mode = AE_IFREG | 0755) {
    auto entries = testing::complete_build(testing::stub_host(act));
    entries[0].mode = host_mode;
    const std::string zip = testing::zip_bytes(scratch_.path() / "p.zip", entries);
    auto staged = stage_package(data_.path(), testing::plain_manifest(20), base::as_bytes(zip));
    EXPECT_TRUE(staged) << staged.error().message();
    stage_path_ = staged->stage.path();
    return std::move(*staged);
  }

  std::expected<void, UpdateError> activate(StagedUpdate staged, bool background = false) {
    return zentra::testing::run_async(
        activate_update(data_.path(), std::move(staged), background, fake_autostart()));
  }

  Autostart fake_autostart() {
    return Autostart{
        .is_enabled = [this] { return autostart_on_; },
        .enable = [this](const fs::path& exe) -> std::expected<void, platform::IoError> {
          enabled_with_.push_back(exe);
          if (autostart_error_) return std::unexpected(*autostart_error_);
          return {};
        }};
  }

  // The stub's own pid and its "agent"'s, once it has written them.
  std::string stub_pid() const { return first_line(stage_path_ / "stub-pid"); }
  std::string agent_pid() const { return first_line(stage_path_ / "stub-agent-pid"); }

  // Ends a stub that was left running on success, with its process group.
  void end_stub(const std::string& pid) {
    if (!pid.empty()) ::kill(-static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }

  zentra::testing::TempDir data_;
  zentra::testing::TempDir scratch_;
  fs::path stage_path_;
  bool autostart_on_ = false;
  std::optional<platform::IoError> autostart_error_;
  std::vector<fs::path> enabled_with_;
};

TEST_F(Activation, HandsOverToABuildThatWritesItsVersion) {
  const std::string act = R"(printf '%s' 20 > "$2")";
  struct Case {
    const char* what;
    bool background;
    bool autostart;
  };
  const Case cases[] = {
      {"background, auto-start on", true, true},
      {"foreground, auto-start off", false, false},
  };
  for (const Case& c : cases) {
    autostart_on_ = c.autostart;
    enabled_with_.clear();
    auto activated = activate(stage(act), c.background);
    ASSERT_TRUE(activated) << c.what << ": " << activated.error().message();
    const std::string pid = stub_pid();

    // The stage stays and the new build keeps running from it.
    EXPECT_TRUE(fs::is_directory(stage_path_)) << c.what;
    EXPECT_FALSE(testing::process_ended(pid)) << c.what;
    EXPECT_EQ(first_line(stage_path_ / "stub-cwd"), fs::canonical(stage_path_).string()) << c.what;
    const std::string args = read_text(stage_path_ / "stub-args");
    EXPECT_TRUE(args.starts_with("--update-ready\n" + data_.path().string() + "/.tmp")) << args;
    EXPECT_TRUE(args.ends_with(c.background ? "/ready\n--background\n" : "/ready\n")) << args;
    // The ready folder is gone; only the stage is left in the data folder.
    for (const std::string& entry : tree(data_.path()))
      EXPECT_TRUE(entry.starts_with("releases")) << c.what << ": " << entry;
    if (c.autostart) {
      EXPECT_EQ(enabled_with_, std::vector<fs::path>{stage_path_ / "zentra-host.exe"}) << c.what;
    } else {
      EXPECT_TRUE(enabled_with_.empty()) << c.what;
    }
    end_stub(pid);
  }
}

TEST_F(Activation, PointsTheRealAutostartEntryAtTheNewBuild) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (scratch_.path() / "config").c_str(), 1);
  ASSERT_TRUE(platform::set_autostart("/opt/old/zentra-host.exe", true));

  auto activated = zentra::testing::run_async(
      activate_update(data_.path(), stage(R"(printf '%s' 20 > "$2")"), true));
  ASSERT_TRUE(activated) << activated.error().message();
  const std::string entry =
      read_text(scratch_.path() / "config/autostart/OrvixRemoteHostPlugin.desktop");
  const std::string exec = "\"" + (stage_path_ / "zentra-host.exe").string() + "\" --background";
  EXPECT_NE(entry.find(exec), std::string::npos) << entry;
  end_stub(stub_pid());
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Activation, AFailedHandOverLeavesNothingOfTheNewBuild) {
  struct Case {
    const char* what;
    std::string act;
    std::optional<platform::IoError> autostart_error;
    std::string error;
  };
  const Case cases[] = {
      {"exits at once with 0", "exit 0", std::nullopt, "updated Core exited with exit code: 0"},
      {"exits with 1", "sleep 0.2; exit 1", std::nullopt, "updated Core exited with exit code: 1"},
      {"auto-start cannot be re-pointed", R"(printf '%s' 20 > "$2")",
       platform::IoError::other("read-only autostart folder"), "read-only autostart folder"},
  };
  for (const Case& c : cases) {
    autostart_on_ = true;
    autostart_error_ = c.autostart_error;
    auto activated = activate(stage(c.act));
    ASSERT_FALSE(activated) << c.what;
    EXPECT_EQ(activated.error().message(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(stage_path_)) << c.what;
    EXPECT_TRUE(tree(data_.path() / "releases").empty()) << c.what;
    EXPECT_EQ(tree(data_.path()), std::set<std::string>{"releases"}) << c.what;
  }
}

TEST_F(Activation, AFailedHandOverEndsTheNewBuildsWholeGroup) {
  // The stage is removed on failure, so the stub reports its pids elsewhere.
  const fs::path pids = scratch_.path() / "pids";
  const std::string act = "echo $$ > " + (pids / "stub").string() +
                          "; cp \"$here/stub-agent-pid\" " + (pids / "agent").string() + "; exit 3";
  fs::create_directory(pids);
  auto activated = activate(stage(act));
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message(), "updated Core exited with exit code: 3");
  EXPECT_TRUE(testing::wait_process_ended(first_line(pids / "stub")));
  EXPECT_TRUE(testing::wait_process_ended(first_line(pids / "agent")));
}

TEST_F(Activation, ABuildThatCannotStartIsAnError) {
  auto activated = activate(stage("exit 0", AE_IFREG | 0644));
  ASSERT_FALSE(activated);
  EXPECT_NE(activated.error().message().find("Permission denied"), std::string::npos)
      << activated.error().message();
  EXPECT_EQ(tree(data_.path()), std::set<std::string>{"releases"});
}

// The 10 s deadline and the 100 ms polls on virtual time: the activation runs
// on a thread of its own while the test moves the clock on whenever it sleeps.
class ActivationOnVirtualTime : public Activation {
 protected:
  using Outcome = std::expected<void, UpdateError>;

  // Runs the activation, advancing the clock by 100 ms whenever it waits
  // (once `may_start` holds), and runs `at_3s` once 3 virtual seconds have
  // passed. Returns the outcome and the virtual time it took.
  std::pair<Outcome, runtime::Duration> activate_on_virtual_time(
      StagedUpdate staged, const std::function<bool()>& may_start,
      const std::function<void()>& at_3s = {}) {
    constexpr auto kStep = std::chrono::milliseconds(100);
    constexpr auto kRealLimit = std::chrono::seconds(60);
    const runtime::TimePoint start = clock_.now();
    std::optional<Outcome> outcome;
    std::atomic<bool> done = false;
    std::thread runner([&] {
      outcome = zentra::testing::run_async(
          activate_update(data_.path(), std::move(staged), false, fake_autostart()));
      done = true;
    });
    bool triggered = false;
    bool started = false;
    const auto give_up = std::chrono::steady_clock::now() + kRealLimit;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      if (!triggered && at_3s && clock_.now() - start >= std::chrono::seconds(3)) {
        at_3s();
        triggered = true;
      }
      started = started || may_start();
      if (started && clock_.sleepers() > 0) {
        clock_.advance(kStep);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    runner.join();
    return {std::move(*outcome), clock_.now() - start};
  }

  zentra::testing::VirtualClock clock_;
};

TEST_F(ActivationOnVirtualTime, AWrongOrMissingReadyFileRunsIntoTheDeadline) {
  const fs::path pids = scratch_.path() / "pids";
  fs::create_directory(pids);
  // The stub notes its pids once it has written what it writes; the clock
  // starts moving only then.
  const std::string note = "; echo $$ > " + (pids / "stub").string() +
                           ".new; cp \"$here/stub-agent-pid\" " + (pids / "agent").string() +
                           "; mv " + (pids / "stub").string() + ".new " + (pids / "stub").string();
  struct Case {
    const char* what;
    std::string act;
  };
  const Case cases[] = {
      {"the code and a line feed", "printf '20\\n' > \"$2\"" + note},
      {"another code", "printf '%s' 21 > \"$2\"" + note},
      {"nothing written", "true" + note},
  };
  for (const Case& c : cases) {
    autostart_on_ = true;
    enabled_with_.clear();
    fs::remove(pids / "stub");
    auto [outcome, took] =
        activate_on_virtual_time(stage(c.act), [&] { return fs::exists(pids / "stub"); });
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().message(), "deadline has elapsed") << c.what;
    EXPECT_GE(took, std::chrono::seconds(10)) << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(10200)) << c.what;
    EXPECT_TRUE(enabled_with_.empty()) << c.what;
    EXPECT_EQ(tree(data_.path()), std::set<std::string>{"releases"}) << c.what;
    EXPECT_TRUE(testing::wait_process_ended(first_line(pids / "stub"))) << c.what;
    EXPECT_TRUE(testing::wait_process_ended(first_line(pids / "agent"))) << c.what;
  }
}

TEST_F(ActivationOnVirtualTime, AReadyFileThatComesLateIsFoundAtTheNextPoll) {
  const fs::path trigger = scratch_.path() / "trigger";
  const std::string act = "while [ ! -e " + trigger.string() +
                          " ]; do sleep 0.01; done; "
                          "printf '%s' 20 > \"$2\"";
  auto [outcome, took] = activate_on_virtual_time(
      stage(act), [] { return true; },
      [&] {
        zentra::testing::write_text(trigger, "");
        // Only once the stub has answered does the clock move on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto written = [&] {
          for (const auto& entry : fs::directory_iterator(data_.path()))
            if (entry.path().filename().string().starts_with(".tmp") &&
                read_text(entry.path() / "ready") == "20")
              return true;
          return false;
        };
        while (!written() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LE(took, std::chrono::milliseconds(3200));
  end_stub(stub_pid());
}

TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
  EXPECT_EQ(exit_status_text({.code = 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({.code = 255}), "exit code: 255");
  EXPECT_EQ(exit_status_text({.code = std::nullopt, .signal = 9}), "killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace zentra::update
