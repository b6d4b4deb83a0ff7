// The new build's side of an update hand-over: once its capture agent has
// attached, it writes its version code into the ready file that the old
// build is watching. `run_host` runs it in hand-over mode.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "host/host_error.hpp"
#include "runtime/asio.hpp"
#include "viewer/agent/agent_hub.hpp"

namespace zentra::host {

inline constexpr std::chrono::milliseconds kAgentAttachPoll{50};
inline constexpr std::chrono::seconds kAgentAttachLimit{5};

// Completes once the hub holds an agent link: asks at once, then after every
// pause. It has no limit of its own.
asio::awaitable<void> wait_for_agent_attach(std::shared_ptr<viewer::AgentHub> hub);

// Waits up to `limit` for the agent, then writes the version code (decimal,
// no line feed) to `ready_file`. The file is left untouched when no agent
// attached.
asio::awaitable<std::expected<void, HostError>> complete_hand_over(
    std::shared_ptr<viewer::AgentHub> hub, std::filesystem::path ready_file,
    std::chrono::steady_clock::duration limit = kAgentAttachLimit);

}  // namespace zentra::host
