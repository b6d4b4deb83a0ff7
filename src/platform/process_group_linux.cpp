#include <signal.h>

#include <cerrno>

#include "platform/process_group.hpp"

namespace zentra::platform {

std::expected<void, ProcessError> kill_process_group(const Child& leader) {
  if (leader.pid() <= 0 || leader.reaped()) return {};
  // The group's id cannot be taken by another process while the unreaped
  // leader holds its pid.
  if (::killpg(leader.pid(), SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(ProcessError::from_os(errno));
  return {};
}

}  // namespace zentra::platform
