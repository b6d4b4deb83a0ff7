// The network state the network service publishes for the setup page: the
// signalling and EasyTier states and the QUIC listener ports of a running cycle.
#pragma once

#include <cstdint>
#include <optional>

#include "cloud/et_status.hpp"
#include "cloud/signal_status.hpp"

namespace zentra::network {

struct NetworkStatus {
  cloud::SignalStatus signal = cloud::signal_state::Disconnected{};
  cloud::EtStatus et = cloud::et_state::Stopped{};
  std::optional<std::uint16_t> quic_port;
  std::optional<std::uint16_t> lan_quic_port;
  bool operator==(const NetworkStatus&) const = default;
};

// What the host publishes while no cycle runs: {disconnected, stopped, -, -}.
inline NetworkStatus idle_network_status() {
  return {};
}

}  // namespace zentra::network
