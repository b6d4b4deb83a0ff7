// Keeps the capture agent running beside the host: starts
// `zentra-agent.exe --dev`, waits for it to end and starts it again 2 s
// later, for as long as the host runs. `run_host` spawns it once when the
// agent executable exists.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"

namespace zentra::host {

inline constexpr std::chrono::seconds kAgentRestartDelay{2};
inline constexpr const char* kAgentArgument = "--dev";

// The agent's command: the one argument `--dev`, the null device on all
// three standard streams, the host's folder and environment, killed when
// its handle goes and when the host process ends.
platform::Command agent_command(const std::filesystem::path& agent_exe);

// Runs until `shutdown` changes or closes; then kills the running agent and
// waits for its end. Exits of the agent are not logged; a failed start is
// logged as "spawn agent failed: {error}" and retried after the same pause.
asio::awaitable<void> agent_supervisor(std::filesystem::path agent_exe, runtime::Logger logger,
                                       runtime::ShutdownWatch shutdown);

}  // namespace zentra::host
