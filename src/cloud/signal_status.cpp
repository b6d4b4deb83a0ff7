#include "cloud/signal_status.hpp"

namespace zentra::cloud {

base::JsonValue signal_status_to_value(const SignalStatus& status) {
  using Object = base::JsonValue::Object;
  struct Visitor {
    Object operator()(const signal_state::Disconnected&) const {
      return {{"state", "disconnected"}};
    }
    Object operator()(const signal_state::Connecting&) const { return {{"state", "connecting"}}; }
    Object operator()(const signal_state::Connected& c) const {
      return {{"state", "connected"}, {"connId", c.conn_id}, {"onlinePeers", c.online_peers}};
    }
    Object operator()(const signal_state::Revoked&) const { return {{"state", "revoked"}}; }
    Object operator()(const signal_state::Error& e) const {
      return {{"state", "error"}, {"message", e.message}};
    }
  };
  return std::visit(Visitor{}, status);
}

}  // namespace zentra::cloud
