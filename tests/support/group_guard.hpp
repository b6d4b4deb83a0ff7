// The group guard as tests see it. Test binaries are not the host, whose
// own executable is its guard: a test that starts guarded process groups
// names the guard tool built beside it (ZENTRA_TEST_GROUP_GUARD, defined for
// the binaries that need it). It finds a group's guard to watch or stop it.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/group_guard.hpp"
#include "support/process_state.hpp"

namespace zentra::testing {

inline void use_test_group_guard() {
  platform::set_group_guard_program(ZENTRA_TEST_GROUP_GUARD);
}

// The fields of /proc/PID/stat after the command name: state, parent, group.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

inline std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string text = read_proc_file(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcessStat stat;
  if (!(rest >> stat.state >> stat.parent >> stat.group)) return std::nullopt;
  return stat;
}

inline std::string process_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The guard of the group that `leader` leads, once it runs (it has named
// itself, having found that its own program started it): the member of that
// group, other than the leader, that `parent` (this process when 0) started.
// Waits in real time, generously; 0 when there is none.
inline pid_t group_guard_of(pid_t leader,
                            std::chrono::milliseconds limit = std::chrono::seconds(10),
                            pid_t parent = 0) {
  if (parent == 0) parent = ::getpid();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const auto stat = process_stat(pid);
      if (pid != leader && stat && stat->parent == parent && stat->group == leader &&
          process_name(pid) == platform::kGroupGuardName) {
        return pid;
      }
    }
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stops a guard (SIGSTOP) until the test ends, however it ends, and then
// kills it, so that a guard a failing test stopped cannot hold anything up.
// Through a pidfd: a guard already reaped is never mistaken for a later
// process with its number.
class StoppedGuard {
 public:
  explicit StoppedGuard(pid_t guard)
      : guard_(guard), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, guard, 0))) {
    signal(SIGSTOP);
  }
  StoppedGuard(const StoppedGuard&) = delete;
  StoppedGuard& operator=(const StoppedGuard&) = delete;
  ~StoppedGuard() {
    signal(SIGKILL);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Waits (real time, generously) until the guard shows as stopped.
  bool stopped() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto stat = process_stat(guard_);
      if (stat && stat->state == 'T') return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void signal(int number) const {
    if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
  }
  pid_t guard_;
  int pidfd_;
};

}  // namespace zentra::testing
