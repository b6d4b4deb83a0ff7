// The state the EasyTier runner publishes on its watch, and its JSON form as
// the setup page shows it under "et".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/json_value.hpp"

namespace zentra::cloud {

namespace et_state {
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct NotInstalled {
  bool operator==(const NotInstalled&) const = default;
};
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Running {
  std::string ipv4;  // dotted decimal, no prefix length
  std::uint16_t rpc_port = 0;
  std::string expires_at;  // the grant's text exactly as received
  bool operator==(const Running&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct Revoked {
  bool operator==(const Revoked&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace et_state

using EtStatus =
    std::variant<et_state::Stopped, et_state::NotInstalled, et_state::Starting, et_state::Running,
                 et_state::Unavailable, et_state::Revoked, et_state::Error>;

// {"state": ...} plus the value's fields; never fails.
base::JsonValue et_status_to_value(const EtStatus& status);

}  // namespace zentra::cloud
