// What the QUIC viewer sessions and the viewer directory need of the shared
// host-state store, each use under the store's one mutex: the host's own
// texts and PIN verifier for a new handshake, and the store as the
// handshake's environment for one step, one pairing grant or one prune.
// The host adapts its store to it; tests use an in-memory one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/handshake_env.hpp"
#include "session/pin.hpp"
#include "state/shared_host_state.hpp"

namespace zentra::viewer {

struct HostIdentity {
  // The registration's device id and name; empty without a registration.
  std::string device_id;
  std::string display_name;
  // A copy of the stored verifier; absent when no PIN is set.
  std::optional<session::PinVerifier> pin_verifier;
};

class HostStateAccess {
 public:
  virtual ~HostStateAccess() = default;
  // Reads the identity under the mutex.
  virtual HostIdentity read_identity() = 0;
  // Runs `use` with the store as the handshake environment while holding the
  // mutex; `use` must not wait for anything.
  virtual void with_env(const std::function<void(session::HandshakeEnv&)>& use) = 0;
};

// The host's shared store seen through this interface.
std::shared_ptr<HostStateAccess> host_state_access(state::HostStateHandle store);

}  // namespace zentra::viewer
