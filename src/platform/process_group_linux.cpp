#include <signal.h>

#include "platform/process_group.hpp"

namespace zentra::platform {

void kill_process_group(pid_t leader) {
  if (leader > 0) ::killpg(leader, SIGKILL);
}

}  // namespace zentra::platform
