// The QUIC transport parameters of the host's endpoints. Production code uses
// `quic_transport_config()`; tests shorten the timers through the same struct.
#pragma once

#include <chrono>
#include <cstddef>

namespace zentra::transport {

struct TransportConfig {
  // A keep-alive is sent after this long without traffic once a connection is up.
  std::chrono::milliseconds keep_alive_interval{5'000};
  // A connection on which nothing arrives for this long is dropped.
  std::chrono::milliseconds max_idle_timeout{30'000};
  // Bytes written by the application and not yet acknowledged, per connection.
  std::size_t send_window = 1'048'576;
  // A handshake that has not completed by then is dropped, so a stalled peer
  // holds one slot for a bounded time and never delays other viewers.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Connections in handshake at once. When full, a newcomer that has not
  // proved its address replaces the oldest unproved handshake, so spoofed
  // Initials can never lock real viewers out, and one that has proved it
  // the oldest handshake of the address holding the most.
  std::size_t max_pending_handshakes = 64;
  // From this many handshakes in progress on, a new client first proves its
  // address: its Initial is answered with a stateless Retry whose token it
  // must echo from the same address.
  std::size_t retry_threshold = 8;
  // A Retry token is accepted this long after it was issued.
  std::chrono::milliseconds retry_token_lifetime{3'000};
  // Handshakes in progress from one source address before a newcomer from
  // it must prove the address with a Retry (it is answered, never dropped,
  // so a viewer sharing the address with a flooder gets in). Proved ones
  // are bounded by the table, which a full address makes room in first.
  std::size_t max_handshakes_per_source = 4;
  // Admitted connections waiting for `accept_connection`; beyond it a newly
  // admitted viewer is closed (and failures are no longer queued).
  std::size_t accept_backlog = 64;
};

inline TransportConfig quic_transport_config() {
  return {};
}

}  // namespace zentra::transport
