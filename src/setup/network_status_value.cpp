#include "setup/network_status_value.hpp"

#include <cstdint>
#include <optional>

namespace zentra::setup {
namespace {

base::JsonValue port_value(std::optional<std::uint16_t> port) {
  if (!port) return nullptr;
  return base::JsonValue(unsigned{*port});
}

}  // namespace

base::JsonValue network_status_to_value(const network::NetworkStatus& status) {
  return base::JsonValue::Object{
      {"et", cloud::et_status_to_value(status.et)},
      {"lanQuicPort", port_value(status.lan_quic_port)},
      {"quicPort", port_value(status.quic_port)},
      {"signal", cloud::signal_status_to_value(status.signal)},
  };
}

}  // namespace zentra::setup
