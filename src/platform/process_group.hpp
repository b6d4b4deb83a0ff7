// Ending a whole process group: a child started as the leader of a new group
// is stopped together with anything it started itself. The EasyTier child
// uses it, so that no helper of EasyTier outlives a stop.
#pragma once

#include <sys/types.h>

namespace zentra::platform {

// SIGKILL to every process of the group led by `leader`; errors (the group
// already gone) are ignored.
void kill_process_group(pid_t leader);

}  // namespace zentra::platform
