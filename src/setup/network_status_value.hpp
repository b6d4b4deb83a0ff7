// The network state as the setup page reads it under "network" of the status
// reply: {"et", "lanQuicPort", "quicPort", "signal"}, ports as numbers or null.
#pragma once

#include "base/json_value.hpp"
#include "network/network_status.hpp"

namespace zentra::setup {

base::JsonValue network_status_to_value(const network::NetworkStatus& status);

}  // namespace zentra::setup
