#include "viewer/pin_handshake.hpp"

namespace zentra::viewer {

session::HandshakeConfig pin_handshake_config(HostIdentity identity,
                                              std::string expected_viewer_device_id,
                                              const session::ChannelBinding& binding) {
  session::HandshakeConfig config;
  config.host_device_id = std::move(identity.device_id);
  config.host_display_name = std::move(identity.display_name);
  config.host_version = std::string(session::kHandshakeHostVersion);
  config.expected_viewer_device_id = std::move(expected_viewer_device_id);
  config.pin_verifier = std::move(identity.pin_verifier);
  config.binding = binding;
  return config;
}

session::HandshakeOutcome pin_handshake_step(state::SharedHostState& store,
                                             session::HostHandshake& handshake,
                                             proto::Envelope message) {
  return store.with_lock([&](session::HandshakeEnv& env) {
    return session::handshake_step(handshake, std::move(message), env);
  });
}

}  // namespace zentra::viewer
