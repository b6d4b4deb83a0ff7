// The state the signalling client publishes on its watch, and its JSON form as
// the setup page shows it under "signal".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/json_value.hpp"

namespace zentra::cloud {

namespace signal_state {
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  std::string conn_id;
  std::uint64_t online_peers = 0;
  bool operator==(const Connected&) const = default;
};
struct Revoked {
  bool operator==(const Revoked&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace signal_state

using SignalStatus =
    std::variant<signal_state::Disconnected, signal_state::Connecting, signal_state::Connected,
                 signal_state::Revoked, signal_state::Error>;

// {"state": ...} plus the value's fields; never fails.
base::JsonValue signal_status_to_value(const SignalStatus& status);

}  // namespace zentra::cloud
