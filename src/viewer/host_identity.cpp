#include "viewer/host_identity.hpp"

namespace zentra::viewer {

HostIdentity host_identity(const state::HostStateStore& store) {
  HostIdentity identity;
  if (const auto& registration = store.state().registration) {
    identity.device_id = registration->device_id;
    identity.display_name = registration->name;
  }
  if (const auto& pin = store.state().pin) identity.pin_verifier = pin->clone();
  return identity;
}

}  // namespace zentra::viewer
