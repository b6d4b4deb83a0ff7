// Drives the real host binary of the install folder for the binary tests:
// a private set of per-user folders (LOCALAPPDATA, XDG_*, HOME, a fake
// xdg-open first on PATH), the host's standard streams collected, its log
// and its children watched.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "platform/process.hpp"
#include "runtime/asio.hpp"
#include "support/temp_dir.hpp"

namespace zentra::host::testing {

namespace fs = std::filesystem;

// A host started with a cleared environment still gets ThreadSanitizer's
// options (its suppressions for GLib's threads, halt on error), so that a
// run under the checker judges the child as it judges the test.
inline void keep_thread_sanitizer_options(platform::Environment& e) {
  if (const char* options = std::getenv("TSAN_OPTIONS"))
    e.set.emplace_back("TSAN_OPTIONS", options);
}
using namespace std::chrono_literals;

// Generous: CI may be a small shared machine, and a sanitized host with its
// agent took over 20 s to start and give up on a busy one. A wait that is met
// ends at once, so only a failing test waits this long.
inline constexpr auto kWaitLimit = 90s;
inline constexpr auto kPollPause = 20ms;

inline fs::path built_install_dir() {
  return fs::path(ZENTRA_BINARY_DIR) / "install";
}

// Polls `ready` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = kWaitLimit,
                       std::chrono::milliseconds pause = kPollPause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

using zentra::testing::read_text;

// The log's messages, without their time stamps.
inline std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> messages;
  std::istringstream in(read_text(log));
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return messages;
}

// The log's messages without the update check's failure: the binary tests
// point the release address at a closed port, so every normal start logs it.
inline std::vector<std::string> host_messages(const fs::path& log) {
  auto messages = log_messages(log);
  std::erase_if(messages, [](const std::string& m) {
    return m.starts_with("Core update check or download failed: ");
  });
  return messages;
}

// The children of a process, from the kernel's list of each of its threads.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream in(read_text(task.path() / "children"));
    pid_t child = 0;
    while (in >> child)
      children.push_back(child);
  }
  return children;
}

inline std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string raw = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// Alive and not a zombie.
inline bool process_running(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// One host process with its output collected on a private io_context thread.
class RunningHost {
 public:
  RunningHost(const fs::path& exe, std::vector<std::string> args, platform::Environment env) {
    auto child = platform::spawn(io_.get_executor(), {.program = exe,
                                                      .args = std::move(args),
                                                      .env = std::move(env),
                                                      .stdout_mode = platform::Stdio::pipe,
                                                      .stderr_mode = platform::Stdio::pipe});
    if (!child) {
      start_error_ = child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    collect(*child_->take_stdout(), out_);
    collect(*child_->take_stderr(), err_);
    asio::co_spawn(io_, wait_for_end(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningHost() {
    if (child_ && !status()) ::kill(child_->pid(), SIGKILL);
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return child_.has_value(); }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return child_->pid(); }
  std::optional<platform::ExitStatus> status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Waits for the end, with the shared limit; empty when it did not come.
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = kWaitLimit) {
    eventually([&] { return status().has_value(); }, limit);
    if (status() && thread_.joinable()) thread_.join();
    return status();
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  // Member coroutines, not capturing lambdas: a lambda's captures would die
  // with the temporary closure before the coroutine runs.
  void collect(asio::posix::stream_descriptor pipe, std::string& into) {
    asio::co_spawn(io_, read_into(std::move(pipe), into), asio::detached);
  }
  asio::awaitable<void> read_into(asio::posix::stream_descriptor pipe, std::string& into) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] =
          co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex_);
        into.append(buffer.data(), n);
      }
      if (ec) co_return;
    }
  }
  asio::awaitable<void> wait_for_end() {
    auto status = co_await child_->wait();
    std::lock_guard lock(mutex_);
    if (status) status_ = *status;
  }

  asio::io_context io_;
  std::optional<platform::Child> child_;
  std::string start_error_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::optional<platform::ExitStatus> status_;
  std::thread thread_;
};

}  // namespace zentra::host::testing
