// The relay of an authenticated QUIC viewer session: agent messages to the
// viewer, viewer input to the agent, and the few requests the host answers
// itself (pairing, ping, secure attention sequence). The QUIC viewer session
// runs it once the viewer is attached to the agent hub; it ends with the
// viewer's leaving, a displacement, a transport error or the cycle's stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/sas.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/queue.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/quic/quic_link.hpp"

namespace zentra::viewer {

inline constexpr std::size_t kLocalReplyQueueCapacity = 8;
inline constexpr std::chrono::seconds kFinishStreamTimeout{2};

// Answers a viewer's pairing request with one `pairing_grant` envelope; the
// session binds it to the host-state store and its authentication result.
using PairingGranter = std::function<proto::Envelope(std::string_view viewer_label)>;

// Hands one viewer message to the agent; the agent hub decides what passes.
using AgentInput = std::function<void(proto::Envelope)>;

struct RelayContext {
  QuicControlStream& stream;
  // The local reply queue: the inbound side is its only sender.
  runtime::QueueSender<proto::Envelope> replies_tx;
  runtime::QueueReceiver<proto::Envelope>& replies_rx;
  // The hub's queue of agent messages for this session; it ends when a newer
  // session takes the agent.
  runtime::QueueReceiver<proto::Envelope>& from_agent;
  AgentInput to_agent;
  PairingGranter grant_pairing;
  platform::SasCallback sas;
  runtime::Logger logger;
  NetworkStopWatch stop;
  std::chrono::steady_clock::duration finish_timeout = kFinishStreamTimeout;
};

// Runs until the first of its three activities (inbound, outbound, stop) ends.
// Run it on a strand: its activities share the stream.
asio::awaitable<void> viewer_control_loop(RelayContext context);

}  // namespace zentra::viewer
