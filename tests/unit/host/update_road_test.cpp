// The updater end to end: the real host binary against the development
// cloud's release server, which serves manifests signed with this build's
// test key. Stub builds stand in for the new host where only the hand-over
// matters; the road test hands over to a real host one version ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "base/json_reader.hpp"
#include "platform/autostart.hpp"
#include "support/devcloud.hpp"
#include "unit/host/running_host.hpp"

namespace zentra::host::testing {
namespace {

using zentra::testing::DevCloud;
using zentra::testing::ScriptedResponse;

constexpr const char* kCheckPath = "/v1/apps/orvix-remote/check";
constexpr const char* kListening = "setup wizard listening on http://127.0.0.1:";
constexpr std::chrono::seconds kRoadLimit{120};

// The processes whose program lies under `folder` (for a script, the
// interpreter's first argument).
std::vector<pid_t> processes_from(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto args = cmdline_of(pid);
    const bool from_folder = std::ranges::any_of(
        std::span(args).first(std::min<std::size_t>(args.size(), 2)),
        [&](const std::string& arg) { return arg.starts_with(folder.string()); });
    if (from_folder && process_running(pid)) found.push_back(pid);
  }
  return found;
}

class UpdateRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new DevCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    if (std::string(ZENTRA_RELEASE_TEST_KEY_FILE).empty())
      GTEST_SKIP() << "this build trusts no release key (ZENTRA_RELEASE_TEST_KEY is off)";
    cloud_->reset();
    root_ =
        fs::temp_directory_path() / ("zentra-update-road-" + std::to_string(base::random_u64()));
    for (const char* folder : {"local", "config", "home", "run"})
      fs::create_directories(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    hosts_.clear();
    // New builds outlive the host that started them: end every process that
    // runs from this test's folders, and its process group with it.
    for (pid_t pid : processes_from(root_))
      ::kill(-pid, SIGKILL);
    for (pid_t pid : processes_from(root_))
      ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  platform::Environment env() const {
    platform::Environment e{.clear = true};
    e.set = {{"LOCALAPPDATA", (root_ / "local").string()},
             {"XDG_CONFIG_HOME", (root_ / "config").string()},
             {"XDG_RUNTIME_DIR", (root_ / "run").string()},
             {"HOME", (root_ / "home").string()},
             {"PATH", "/usr/bin:/bin"},
             {"SSL_CERT_FILE", cloud_->ca_file()},
             {"ZENTRA_RELEASE_URL", cloud_->origins().https + "/v1/apps/orvix-remote"},
             // A sanitized new build on a busy machine can take longer than
             // the usual 10 s to start and attach its agent.
             {"ZENTRA_HAND_OVER_SECONDS", "90"}};
    keep_thread_sanitizer_options(e);
    return e;
  }
  fs::path data_dir() const { return root_ / "local" / "OrvixRemote" / "host-plugin"; }
  fs::path log_file() const { return data_dir() / "host-plugin.log"; }
  fs::path releases() const { return data_dir() / "releases"; }
  fs::path autostart_folder() const { return root_ / "config" / "autostart"; }

  RunningHost& start(std::vector<std::string> args) {
    hosts_.push_back(std::make_unique<RunningHost>(built_install_dir() / "zentra-host.exe",
                                                   std::move(args), env()));
    EXPECT_TRUE(hosts_.back()->started()) << hosts_.back()->start_error();
    return *hosts_.back();
  }

  // Publishes a release signed with the build's test key; `extra` holds more
  // members of the command.
  static std::string publish(int version_code, const std::string& extra = "") {
    std::string command = std::string("{\"keyFile\":\"") + ZENTRA_RELEASE_TEST_KEY_FILE +
                          "\",\"versionCode\":" + std::to_string(version_code);
    if (!extra.empty()) command += "," + extra;
    return cloud_->command("release/publish", command + "}");
  }
  // A stub new build that runs `act` (shell) after noting its arguments.
  static std::string stub(int version_code, const std::string& act_json) {
    return publish(version_code, "\"stub\":" + act_json);
  }

  // The one stage folder, when there is exactly one.
  std::optional<fs::path> only_stage() const {
    std::vector<fs::path> stages;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(releases(), ec))
      stages.push_back(entry.path());
    if (stages.size() != 1) return std::nullopt;
    return stages[0];
  }

  static inline DevCloud* cloud_ = nullptr;
  fs::path root_;
  std::vector<std::unique_ptr<RunningHost>> hosts_;
};

TEST_F(UpdateRoad, CheckUpdatePrintsTheOutcomeAndTouchesNothing) {
  const std::string url =
      cloud_->origins().https +
      "/v1/apps/orvix-remote/check?platform=windows-x64-host&channel=stable&versionCode=19";
  struct Case {
    const char* what;
    int published;  // 0: nothing
    std::string extra;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"newer release", 20, "", 0, "Orvix Remote Core update: 0.1.20 (verified)\n", ""},
      {"same release", 19, "", 0, "Orvix Remote Core 0.1.19 is current\n", ""},
      {"newer but badly signed", 20, R"("tamper":{"publishedAt":"later"})", 1, "",
       "zentra-host: signature is not from a trusted release key\n"},
      {"nothing published", 0, "", 1, "",
       "zentra-host: HTTP status client error (404 Not Found) for url (" + url + ")\n"},
  };
  for (const Case& c : cases) {
    cloud_->reset();
    if (c.published) publish(c.published, c.extra);
    RunningHost& host = start({"--check-update"});
    const auto status = host.wait_exit();
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(status->code, c.code) << c.what;
    EXPECT_EQ(host.out(), c.out) << c.what;
    EXPECT_EQ(host.err(), c.err) << c.what;
    EXPECT_TRUE(fs::is_empty(root_ / "local")) << c.what;
    EXPECT_EQ(cloud_->records(kCheckPath).size(), 1u) << c.what;
  }
}

TEST_F(UpdateRoad, HandOverModeMakesNoReleaseRequest) {
  publish(20);
  const fs::path ready = root_ / "ready";
  RunningHost& host = start({"--background", "--update-ready", ready.string()});
  ASSERT_TRUE(eventually([&] { return read_text(ready) == "19"; }));
  EXPECT_FALSE(host.status());
  EXPECT_TRUE(cloud_->records().empty());
  EXPECT_FALSE(fs::exists(releases()));
}

TEST_F(UpdateRoad, StartUpHandsOverToANewerStubBuild) {
  ASSERT_TRUE(platform::set_autostart_in(autostart_folder(), "/opt/first/zentra-host.exe", true));
  stub(20, R"({"readyText":"20"})");
  RunningHost& host = start({"--background"});
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const auto messages = log_messages(log_file());
  EXPECT_EQ(messages, (std::vector<std::string>{"zentra-host 0.1.19 starting (background=true)",
                                                "Core updated to 0.1.20"}));
  const auto stage = only_stage();
  ASSERT_TRUE(stage);
  EXPECT_EQ(read_text(*stage / "stub-args").substr(0, 15), "--update-ready\n");
  EXPECT_TRUE(read_text(*stage / "stub-args").ends_with("/ready\n--background\n"));
  const std::string entry = read_text(autostart_folder() / "OrvixRemoteHostPlugin.desktop");
  EXPECT_NE(entry.find("\"" + (*stage / "zentra-host.exe").string() + "\" --background"),
            std::string::npos)
      << entry;
  // The ready folder is gone; the stage is left as the new install.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(UpdateRoad, FailuresKeepTheInstalledBuildRunning) {
  struct Case {
    const char* what;
    std::string command;  // members of the publish command
    std::string logged;
    bool releases_folder;
  };
  const Case cases[] = {
      {"new build exits at once", R"("stub":{"exitCode":0})",
       "Core activation failed; keeping installed build: updated Core exited with exit code: 0",
       true},
      {"download one byte long", R"("stub":{"readyText":"20"},"sizeDelta":1)",
       "Core update check or download failed: Core download exceeded its signed size", false},
      {"manifest changed after signing", R"("stub":{},"tamper":{"size":1})",
       "Core update check or download failed: signature is not from a trusted release key", false},
  };
  for (const Case& c : cases) {
    cloud_->reset();
    fs::remove_all(root_ / "local");
    fs::create_directories(root_ / "local");
    publish(20, c.command);
    RunningHost& host = start({"--background"});
    ASSERT_TRUE(eventually([&] {
      return !log_messages(log_file()).empty() &&
             log_messages(log_file()).back().starts_with(kListening);
    })) << c.what;
    const auto messages = log_messages(log_file());
    ASSERT_GE(messages.size(), 3u) << c.what;
    EXPECT_EQ(messages[1], c.logged) << c.what;
    EXPECT_FALSE(host.status()) << c.what;
    EXPECT_EQ(fs::exists(releases()), c.releases_folder) << c.what;
    if (c.releases_folder) {
      EXPECT_TRUE(fs::is_empty(releases())) << c.what;
    }
    EXPECT_TRUE(processes_from(releases()).empty()) << c.what;
    hosts_.clear();
  }
}

// A real host one version ahead, packaged with the fake capture agent: the
// installed host downloads, verifies and unpacks it, hands over, and ends; the
// new host, once its agent attached, serves from the stage.
TEST_F(UpdateRoad, HandsOverToARealNewerHost) {
  const fs::path agent = built_install_dir() / "zentra-agent.exe";
  const std::string files =
      std::string(R"("files":[{"name":"zentra-host.exe","mode":493,"path":")") + ZENTRA_NEXT_HOST +
      R"("},{"name":"zentra-agent.exe","mode":493,"path":")" + agent.string() +
      R"("},{"name":"easytier/easytier-core.exe","mode":493,"text":"#!/bin/sh\n"},)"
      R"({"name":"easytier/easytier-cli.exe","mode":493,"text":"#!/bin/sh\n"},)"
      R"({"name":"easytier/Packet.dll","text":"dll"}])";
  publish(ZENTRA_NEXT_VERSION_CODE, files);

  RunningHost& old_host = start({"--background"});
  // The old host downloads, hashes and unpacks the new build (tens of MB
  // when sanitized) and waits for it to start: minutes on a busy machine.
  const auto status = old_host.wait_exit(kRoadLimit);
  ASSERT_TRUE(status) << read_text(log_file());
  EXPECT_EQ(status->code, 0) << old_host.err();
  const std::string updated = "Core updated to 0.1." + std::to_string(ZENTRA_NEXT_VERSION_CODE);
  EXPECT_TRUE(std::ranges::count(log_messages(log_file()), updated) == 1);

  // The new host runs from the stage and announced its own version.
  const auto stage = only_stage();
  ASSERT_TRUE(stage);
  ASSERT_TRUE(eventually([&] { return !processes_from(*stage).empty(); }));
  const std::string started_line =
      "zentra-host 0.1." + std::to_string(ZENTRA_NEXT_VERSION_CODE) + " starting (background=true)";
  EXPECT_TRUE(
      eventually([&] { return std::ranges::count(log_messages(log_file()), started_line) == 1; }));
  EXPECT_EQ(cloud_->records(kCheckPath).size(), 1u);
}

}  // namespace
}  // namespace zentra::host::testing
