// What a viewer session needs to know of its host before the handshake: the
// registration's device id and name and the PIN verifier, copied out of the
// host-state store under its lock. The QUIC and browser sessions read it
// once per session; the handshake itself sees the store as its HandshakeEnv.
#pragma once

#include <optional>
#include <string>

#include "session/pin.hpp"
#include "state/host_state_store.hpp"

namespace zentra::viewer {

struct HostIdentity {
  // The registration's device id and name; empty without a registration.
  std::string device_id;
  std::string display_name;
  // A copy of the stored verifier; absent when no PIN is set.
  std::optional<session::PinVerifier> pin_verifier;
};

HostIdentity host_identity(const state::HostStateStore& store);

}  // namespace zentra::viewer
