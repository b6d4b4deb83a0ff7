// One viewer connection over QUIC, from the accepted connection to its end:
// find the viewer's device id, wait for its control stream, drive the
// handshake message by message under the host-state lock, then attach to the
// agent hub and relay. The accept loop starts one per accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/sas.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "session/channel_binding.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/quic/quic_link.hpp"
#include "viewer/quic/quic_relay.hpp"
#include "viewer/quic/viewer_directory.hpp"

namespace zentra::viewer {

// The session's waits. Production uses the defaults; tests shorten them.
struct QuicSessionTimings {
  // For the viewer to open its control stream, from the session's start.
  std::chrono::steady_clock::duration control_stream_wait = std::chrono::seconds(10);
  // For each complete handshake message, from the last replies written.
  std::chrono::steady_clock::duration handshake_read = std::chrono::seconds(60);
  // For the viewer to take the last frames after the send half is finished.
  std::chrono::steady_clock::duration finish = kFinishStreamTimeout;
};

// What an accept loop shares with every session it starts.
struct QuicSessionShared {
  state::HostStateHandle store;
  ViewerDirectory directory;
  std::shared_ptr<AgentHub> hub;
  platform::SasCallback sas;
  runtime::Logger logger;
  QuicSessionTimings timings;
};

// An accepted viewer: its connection, its raw Ed25519 key and the channel
// binding of the connection.
struct QuicViewer {
  std::unique_ptr<QuicViewerConnection> connection;
  ViewerKey peer_key{};
  session::ChannelBinding binding{};
};

// Runs the whole session; closes the connection (code 0, empty reason) when it
// ends. Run it on a strand of its own.
asio::awaitable<void> quic_viewer_session(QuicViewer viewer, QuicSessionShared shared,
                                          NetworkStopWatch stop);

}  // namespace zentra::viewer
