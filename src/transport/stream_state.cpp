#include "transport/stream_state.hpp"

#include <algorithm>
#include <array>

namespace zentra::transport::detail {

std::size_t StreamState::take_received(base::Bytes& out, std::size_t max) {
  std::size_t taken = 0;
  while (taken < max && !rx.empty()) {
    auto& front = rx.front();
    const std::size_t take = std::min(max - taken, front.size() - rx_front_used);
    const auto begin = front.begin() + static_cast<std::ptrdiff_t>(rx_front_used);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(take));
    taken += take;
    rx_front_used += take;
    if (rx_front_used == front.size()) {
      rx.pop_front();
      rx_front_used = 0;
    }
  }
  return taken;
}

void StreamState::stop_receiving() {
  rx.clear();
  rx_front_used = 0;
  if (!rx_error) rx_error = "stopped locally";
}

bool StreamState::wants_to_send() const {
  const bool has_data = tx.unsent_size() > 0 || (fin_requested && !fin_sent);
  return has_data && !tx_blocked && !tx_error && !closed;
}

std::size_t StreamState::unsent(std::span<ngtcp2_vec, kMaxStreamVecs> out, bool& fin) const {
  std::array<base::ByteView, kMaxStreamVecs> views;
  const std::size_t count = tx.unsent(views);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = {const_cast<std::uint8_t*>(views[i].data()), views[i].size()};
    total += views[i].size();
  }
  fin = fin_requested && total == tx.unsent_size();
  return count;
}

bool StreamState::took(ngtcp2_ssize accepted, bool fin_offered) {
  if (accepted > 0) tx.mark_sent(static_cast<std::size_t>(accepted));
  if (accepted >= 0 && fin_offered && tx.unsent_size() == 0) {
    fin_sent = true;
    fin_with_data = accepted > 0;
  }
  return accepted > 0 || fin_sent;
}

std::size_t StreamState::acknowledge(std::uint64_t offset, std::uint64_t length) {
  const std::size_t before = tx.unacked_size();
  tx.acknowledge(offset, length);
  // The end is acknowledged with the range that carried it: the last bytes
  // when it went out with them, else an empty range at the final offset.
  // An acknowledgement of the last bytes sent before the end says nothing.
  if (fin_sent && offset + length == tx.end_offset() &&
      (fin_with_data ? length > 0 : length == 0)) {
    fin_acked = true;
  }
  return before - tx.unacked_size();
}

std::size_t StreamState::close() {
  closed = true;
  // Data still in flight on a closed stream will never be acknowledged.
  const std::size_t dropped = tx.unacked_size();
  tx = SendBuffer();
  if (!rx_fin && !rx_error) rx_error = "stream closed";
  return dropped;
}

}  // namespace zentra::transport::detail
