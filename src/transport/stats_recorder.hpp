// A connection's loss-recovery and congestion figures: what it counts as it
// reads, writes and times out, with the library's own figures added when
// read (TransportStats). It runs under the endpoint's lock with its connection.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "transport/stream_state.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport::detail {

class StatsRecorder {
 public:
  void packet_received() { ++counters_.packets_received; }
  void packets_sent(std::size_t count) { counters_.packets_sent += count; }
  void socket_full() { ++counters_.socket_full; }
  void probe_timeout() { ++counters_.probe_timeouts; }
  // Counts a new recovery period (packets declared lost) since the last look.
  void note_recovery(ngtcp2_conn* conn);
  // A write pass ended with stream data waiting: counts whether the
  // congestion window, the peer's credit or pacing held it.
  void note_write_stop(ngtcp2_conn* conn);

  // The counts and the library's figures for `conn` (none before it exists)
  // and its open `streams`.
  TransportStats read(ngtcp2_conn* conn, const std::map<std::int64_t, StreamState>& streams) const;

 private:
  TransportStats counters_;
  ngtcp2_tstamp recovery_start_ = 0;  // the last recovery period seen
};

}  // namespace zentra::transport::detail
