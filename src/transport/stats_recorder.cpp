#include "transport/stats_recorder.hpp"

#include <chrono>

namespace zentra::transport::detail {

void StatsRecorder::note_recovery(ngtcp2_conn* conn) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  if (cstat.congestion_recovery_start_ts == UINT64_MAX ||
      cstat.congestion_recovery_start_ts == recovery_start_) {
    return;
  }
  recovery_start_ = cstat.congestion_recovery_start_ts;
  ++counters_.loss_events;
}

void StatsRecorder::note_write_stop(ngtcp2_conn* conn) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  if (cstat.bytes_in_flight >= cstat.cwnd) {
    ++counters_.cwnd_limited;
  } else if (ngtcp2_conn_get_max_data_left(conn) == 0) {
    ++counters_.flow_limited;
  } else {
    ++counters_.pacing_limited;
  }
}

TransportStats StatsRecorder::read(ngtcp2_conn* conn,
                                   const std::map<std::int64_t, StreamState>& streams) const {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  TransportStats out = counters_;
  if (conn == nullptr) return out;
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  auto micros = [](ngtcp2_duration d) { return duration_cast<microseconds>(nanoseconds(d)); };
  out.cwnd = cstat.cwnd;
  // The library keeps bytes per nanosecond.
  out.pacing_rate = static_cast<std::uint64_t>(cstat.pacing_rate * 1e9);
  out.bytes_in_flight = cstat.bytes_in_flight;
  out.smoothed_rtt = micros(cstat.smoothed_rtt);
  out.min_rtt = cstat.min_rtt == UINT64_MAX ? microseconds(0) : micros(cstat.min_rtt);
  out.latest_rtt = micros(cstat.latest_rtt);
  for (const auto& [id, stream] : streams)
    out.packets_declared_lost += ngtcp2_conn_get_stream_loss_count(conn, id);
  if (const auto* params = ngtcp2_conn_get_remote_transport_params(conn)) {
    out.peer_max_ack_delay = micros(params->max_ack_delay);
  }
  return out;
}

}  // namespace zentra::transport::detail
