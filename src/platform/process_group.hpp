// Ending a whole process group: a child started with `new_process_group`
// leads its own group, and everything it started (its capture agent, say)
// is in it too. The updater ends a new build this way when its hand-over
// fails, so that nothing of it is left behind.
#pragma once

#include <expected>

#include "platform/process.hpp"

namespace zentra::platform {

// SIGKILL to every process of the group that `leader` leads. A group with no
// process left is fine. The leader is not reaped: wait for it afterwards.
// Nothing is signalled once the handle has reaped the leader: its number may
// then lead someone else's group (check for an end with `peek_exit`, which
// leaves the leader unreaped).
std::expected<void, ProcessError> kill_process_group(const Child& leader);

}  // namespace zentra::platform
