// The host process as a whole: the time from starting the binary to its
// "setup wizard listening" log line, and the host's resident memory and CPU
// use after 10 s of idling, with no capture agent, with the fake agent
// streaming 60 pictures a second into the hub, and registered against the
// development cloud (network cycle, signalling and device refresh running).
// Each run starts the install folder's host with private per-user folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "support/devcloud.hpp"
#include "unit/host/running_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentra;
using namespace zentra::host::testing;

constexpr auto kIdleTime = std::chrono::seconds(10);
constexpr const char* kListening = "setup wizard listening on ";
constexpr int kAgentFps = 60;
constexpr auto kStartLimit = std::chrono::milliseconds(20'000);
// The log is polled this often: the measured start is late by at most this.
constexpr auto kStartPoll = std::chrono::milliseconds(1);
constexpr const char* kDeviceId = "bench-host";
constexpr const char* kPin = "480915";
// Any 32 bytes in base64: the idle host never gets a roster to check with it.
constexpr const char* kRosterKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

class Sandbox {
 public:
  Sandbox()
      : root_(fs::temp_directory_path() /
              ("zentra-host-bench-" + std::to_string(base::random_u64()))) {
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  ~Sandbox() { fs::remove_all(root_); }
  platform::Environment env() const {
    return {.clear = true,
            .set = {{"LOCALAPPDATA", (root_ / "local").string()},
                    {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                    {"HOME", root_.string()},
                    {"PATH", "/usr/bin:/bin"},
                    {"ZENTRA_FAKE_AGENT_RECORD", (root_ / "agent-record").string()}}};
  }
  fs::path data_dir() const { return root_ / "local" / "OrvixRemote" / "host-plugin"; }
  fs::path log() const { return data_dir() / "host-plugin.log"; }
  // An install folder with the host and, optionally, an agent that runs the
  // fake agent at the wanted rate.
  fs::path install(bool with_agent) const {
    const fs::path dir = root_ / "install";
    fs::create_directories(dir);
    fs::copy_file(built_install_dir() / "zentra-host.exe", dir / "zentra-host.exe");
    if (with_agent) {
      std::ofstream(dir / "zentra-agent.exe")
          << "#!/bin/sh\nexec " << (built_install_dir() / "zentra-agent.exe").string() << " --fps "
          << kAgentFps << " \"$@\"\n";
      fs::permissions(dir / "zentra-agent.exe", fs::perms::owner_all);
    }
    return dir;
  }
  // A registered host state in the data folder, for the account server at `api`.
  bool register_host(const std::string& api) const {
    fs::create_directories(data_dir());
    RunningHost writer(
        fs::path(ZENTRA_BINARY_DIR) / "tests" / "tools" / "write_host_state",
        {data_dir().string(), api, kDeviceId, "bench-user", "bench-token", kRosterKey, kPin},
        env());
    const auto status = writer.wait_exit();
    return status && status->success();
  }
  bool agent_connected() const {
    return read_text(root_ / "agent-record").find("\"connected\"") != std::string::npos;
  }
  bool listening() const {
    for (const auto& m : log_messages(log())) {
      if (m.starts_with(kListening)) return true;
    }
    return false;
  }

 private:
  fs::path root_;
};

void BM_StartToSetupListening(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Sandbox sandbox;
    const fs::path exe = sandbox.install(false) / "zentra-host.exe";
    state.ResumeTiming();
    RunningHost host(exe, {"--background"}, sandbox.env());
    if (!eventually([&] { return sandbox.listening(); }, kStartLimit, kStartPoll)) {
      state.SkipWithError("the host never logged its setup listener");
      return;
    }
    state.PauseTiming();
    ::kill(host.pid(), SIGKILL);
    host.wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToSetupListening)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

struct Usage {
  double rss_kib = 0;
  double cpu_seconds = 0;
};

Usage usage_of(pid_t pid) {
  Usage usage;
  std::istringstream status(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) usage.rss_kib = std::stod(line.substr(6));
  }
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime) counted from the state, field 3.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
  }
  usage.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return usage;
}

struct IdleCase {
  bool with_agent = false;
  bool registered = false;
};

void idle(benchmark::State& state, IdleCase idle_case) {
  for (auto _ : state) {
    Sandbox sandbox;
    std::optional<zentra::testing::DevCloud> cloud;
    platform::Environment env = sandbox.env();
    if (idle_case.registered) {
      cloud.emplace();
      if (!sandbox.register_host(cloud->origins().https)) {
        state.SkipWithError("the registered host state could not be written");
        return;
      }
      env.set.emplace_back("SSL_CERT_FILE", cloud->ca_file());
    }
    RunningHost host(sandbox.install(idle_case.with_agent) / "zentra-host.exe", {"--background"},
                     env);
    if (!eventually([&] { return sandbox.listening(); }, kStartLimit)) {
      state.SkipWithError("the host never logged its setup listener");
      return;
    }
    if (idle_case.with_agent &&
        !eventually([&] { return sandbox.agent_connected(); }, kStartLimit)) {
      state.SkipWithError("the fake agent never connected");
      return;
    }
    if (idle_case.registered &&
        !eventually([&] { return !cloud->records("/v1/signal/ticket").empty(); }, kStartLimit)) {
      state.SkipWithError("the registered host never asked for a signalling ticket");
      return;
    }
    const Usage before = usage_of(host.pid());
    std::this_thread::sleep_for(kIdleTime);
    const Usage after = usage_of(host.pid());
    state.counters["rss_kib"] = after.rss_kib;
    state.counters["cpu_percent"] = 100.0 * (after.cpu_seconds - before.cpu_seconds) /
                                    std::chrono::duration<double>(kIdleTime).count();
    ::kill(host.pid(), SIGKILL);
    host.wait_exit();
  }
}
void BM_IdleWithoutAgent(benchmark::State& state) {
  idle(state, {});
}
void BM_IdleWithAgentAt60Fps(benchmark::State& state) {
  idle(state, {.with_agent = true});
}
void BM_IdleRegistered(benchmark::State& state) {
  idle(state, {.registered = true});
}
BENCHMARK(BM_IdleWithoutAgent)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_IdleWithAgentAt60Fps)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_IdleRegistered)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

}  // namespace
