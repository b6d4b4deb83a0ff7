// The capture agent's link: a local socket server that accepts the agent,
// attaches each connection to the `AgentHub`, writes the hub's queued items
// to the agent and hands every frame the agent sends to the hub. `run_host`
// spawns `agent_pipe_server` once and never waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/bytes.hpp"
#include "platform/local_socket.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "viewer/agent/agent_hub.hpp"

namespace zentra::viewer {

// One connected agent is served at a time, like a pipe with two instances:
// the connected one and the one waiting for the next client.
inline constexpr std::size_t kMaxAgentConnections = 1;
// Bytes asked for by one read, once per connection: a keyframe of a few
// hundred KB arrives in one or two reads instead of one per 64 KiB, each a
// system call and a resumption on the way to the viewer.
inline constexpr std::size_t kAgentReadBufferSize = 1 << 20;

struct AgentPipeOptions {
  // Peers must run as this user or as root.
  std::uint32_t owner_uid = platform::effective_uid();
  bool allow_root = true;
  // Pause after a failed bind or accept or a refused client, doubled on each
  // further failure up to the maximum, back to the start after a served agent.
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5'000};
  // A client arriving while an agent is connected waits up to this long for
  // that connection's end: an agent that reconnects at once has closed its
  // old connection, but the server may not have read that end yet.
  std::chrono::milliseconds reconnect_grace{1'000};
};

// The server task: listens on `socket_path` until `shutdown` changes or
// closes (then it ends without a log line, removes its socket and leaves
// the connections to end on the same signal). Errors never end it: each is
// logged as "agent pipe error: {text}" (a run of the same error once) and
// followed by a back-off.
asio::awaitable<void> agent_pipe_server(std::filesystem::path socket_path, runtime::Logger logger,
                                        std::shared_ptr<AgentHub> hub,
                                        runtime::ShutdownWatch shutdown,
                                        AgentPipeOptions options = {});

// Serves one connected agent until it closes, a read or write fails, a frame
// is bad, the hub lets go of the connection's queue, or `shutdown`; then
// detaches it from the hub. Logs nothing.
asio::awaitable<void> agent_pipe_connection(platform::LocalStream stream,
                                            std::shared_ptr<AgentHub> hub,
                                            runtime::ShutdownWatch shutdown);

// The bytes written for one queued item: one frame for a message, the
// frames of all key releases back to back for a release list.
base::Bytes encode_agent_outbound(const AgentOutbound& item);

}  // namespace zentra::viewer
