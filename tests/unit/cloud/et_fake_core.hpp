// The EasyTier tests' view of the fake easytier-core: a private folder that
// the fake records into (FAKE_ET_DIR), per-start scripts, and readers for
// what each start recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/et_config.hpp"
#include "support/group_guard.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace zentra::cloud::testing {

namespace fs = std::filesystem;

class FakeCoreFolder {
 public:
  FakeCoreFolder() {
    // The core runs in a group of its own, with a guard.
    zentra::testing::use_test_group_guard();
    fs::create_directories(record_dir());
    ::setenv("FAKE_ET_DIR", record_dir().c_str(), 1);
    ::unsetenv("FAKE_ET_PLAN");
  }
  ~FakeCoreFolder() { ::unsetenv("FAKE_ET_DIR"); }
  FakeCoreFolder(const FakeCoreFolder&) = delete;
  FakeCoreFolder& operator=(const FakeCoreFolder&) = delete;

  const fs::path& root() const { return root_.path(); }
  fs::path record_dir() const { return root() / "fake"; }
  EtPaths paths() const { return {ZENTRA_FAKE_ET_CORE, root() / "data" / "et" / "zentra.toml"}; }

  // The script of start `n` (from 1), one command per line.
  void plan(int n, const std::string& script) const {
    zentra::testing::write_text(record_dir() / ("plan-" + std::to_string(n)), script);
  }
  // Lets a fake waiting on "await NAME" go on.
  void release(const std::string& name) const {
    zentra::testing::write_text(record_dir() / name, "go");
  }

  fs::path start_dir(int n) const { return record_dir() / ("start-" + std::to_string(n)); }
  bool started(int n) const { return fs::exists(start_dir(n) / "argv"); }
  // Waits (real time, generously) until start `n` has recorded itself.
  bool wait_started(int n, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!started(n)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> argv(int n) const {
    std::istringstream in(read(start_dir(n) / "argv"));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);)
      args.push_back(line);
    return args;
  }
  std::string config(int n) const { return read(start_dir(n) / "config.toml"); }
  int pid(int n) const { return std::stoi(read(start_dir(n) / "pid")); }
  // The pid of the helper that start `n` forked ("fork"), once it has been
  // recorded (waiting in real time, generously); 0 when it never is.
  int helper_pid(int n, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const fs::path file = start_dir(n) / "helper";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::stoi(read(file));
  }

  static std::string read(const fs::path& path) { return zentra::testing::read_text(path); }

 private:
  zentra::testing::TempDir root_{"zentra-et-"};
};

// True once process `pid` is gone or a zombie, waiting up to `limit`.
inline bool process_ends(int pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  return zentra::testing::wait_process_ended(pid, limit);
}

// Kills, when the test ends however it ends, every fake core process the test
// learned of that still runs: a failing test leaves nothing behind. A pid
// whose process has gone (and may have been handed to another program) is
// recognised by its name and left alone.
class KillAtEnd {
 public:
  KillAtEnd() = default;
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    for (const int pid : pids_) {
      if (is_fake_core(pid)) ::kill(pid, SIGKILL);
    }
  }
  void add(int pid) { pids_.push_back(pid); }

 private:
  static bool is_fake_core(int pid) {
    // The kernel keeps the first 15 bytes of the program's name.
    static constexpr std::string_view kName = "fake_easytier_core";
    static constexpr std::size_t kCommLength = 15;
    auto comm = FakeCoreFolder::read(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    return !comm.empty() && comm == kName.substr(0, kCommLength);
  }
  std::vector<int> pids_;
};

}  // namespace zentra::cloud::testing
