// How a test sees another process end: gone, or a zombie nobody has reaped
// yet (an orphan adopted by init, say).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace zentra::testing {

// A process's /proc file, empty when it cannot be read. A read of a process
// that is ending can fail (ESRCH), which a stream iterator would throw.
inline std::string read_proc_file(pid_t pid, const char* name) {
  return read_text("/proc/" + std::to_string(pid) + "/" + name);
}

inline bool process_ended(pid_t pid) {
  const std::string text = read_proc_file(pid, "stat");
  const auto close = text.rfind(')');
  return text.empty() ||
         (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// Waits (real time, bounded) for `pid` to end; false when it still runs
// after `limit`.
inline bool wait_process_ended(pid_t pid,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zentra::testing
