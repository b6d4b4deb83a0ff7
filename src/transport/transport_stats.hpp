// What one QUIC connection's loss recovery and congestion control have done
// and where they stand. The benchmarks print it next to their latency
// figures, so a slow frame can be traced to a loss, a probe timeout, a small
// congestion window or pacing; read it with `Connection::stats()`, or for a
// server's connections with `ServerEndpoint::stats_reader()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace zentra::transport {

struct TransportStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  // Packets carrying stream data that this side declared lost (on the
  // streams still open).
  std::uint64_t packets_declared_lost = 0;
  // Recovery periods the congestion controller entered, each shrinking its
  // window. BBR enters none for random losses, which it does not read as
  // congestion.
  std::uint64_t loss_events = 0;
  // Probe timeouts: nothing was acknowledged in time, so probes went out.
  std::uint64_t probe_timeouts = 0;
  // Write passes that stopped with stream data waiting because the
  // congestion window was full, the peer's connection credit was used up,
  // or pacing held the next packet.
  std::uint64_t cwnd_limited = 0;
  std::uint64_t flow_limited = 0;
  std::uint64_t pacing_limited = 0;
  // Sends the kernel refused because the socket buffer was full.
  std::uint64_t socket_full = 0;
  std::uint64_t cwnd = 0;
  // The rate the congestion controller spaces packets at, bytes per second
  // (0 before it has set one).
  std::uint64_t pacing_rate = 0;
  std::uint64_t bytes_in_flight = 0;
  std::chrono::microseconds smoothed_rtt{};
  std::chrono::microseconds min_rtt{};
  std::chrono::microseconds latest_rtt{};
  // How long the peer may hold back an acknowledgement (its transport
  // parameter); part of every probe timeout.
  std::chrono::microseconds peer_max_ack_delay{};
};

// The statistics of a server endpoint's live connections, oldest first;
// empty once the endpoint is gone. Safe from any thread.
using StatsReader = std::function<std::vector<TransportStats>()>;

}  // namespace zentra::transport
