// One stream of a QUIC connection: the bytes received and not yet read, the
// bytes written and not yet acknowledged, and how each side ended. The
// connection that owns it feeds it the library's events and asks it what to
// send next; it runs under the endpoint's lock like its connection.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "transport/send_buffer.hpp"

namespace zentra::transport::detail {

// The most pieces of one stream a single write call offers the library.
inline constexpr std::size_t kMaxStreamVecs = 16;

struct StreamState {
  // Receive side: chunks in stream order; credit goes back to the peer only
  // as the application takes bytes, which bounds what can pile up here.
  std::deque<base::Bytes> rx;
  std::size_t rx_front_used = 0;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  // Send side.
  SendBuffer tx;
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_with_data = false;  // the end went out with the stream's last bytes
  bool fin_acked = false;
  bool tx_blocked = false;  // flow control: wait for the peer's credit
  std::optional<std::string> tx_error;
  bool closed = false;

  // Moves up to `max` received bytes to the end of `out`; returns how many.
  std::size_t take_received(base::Bytes& out, std::size_t max);
  // Drops what was received and not read; reads fail from now on.
  void stop_receiving();

  // Whether a write pass should offer this stream's bytes or end now.
  bool wants_to_send() const;
  // The unsent bytes as the library takes them; `fin` tells whether they
  // end the stream. Returns how many entries of `out` were filled.
  std::size_t unsent(std::span<ngtcp2_vec, kMaxStreamVecs> out, bool& fin) const;
  // The library took `accepted` bytes of what `unsent` offered (negative:
  // not even the end); false when the stream made no progress.
  bool took(ngtcp2_ssize accepted, bool fin_offered);
  // The peer acknowledged [offset, offset + length); returns how many bytes
  // no longer wait for an acknowledgement.
  std::size_t acknowledge(std::uint64_t offset, std::uint64_t length);
  // The library closed the stream; returns the bytes that will never be
  // acknowledged.
  std::size_t close();
};

}  // namespace zentra::transport::detail
