#include "cloud/et_status.hpp"

namespace zentra::cloud {

base::JsonValue et_status_to_value(const EtStatus& status) {
  using Object = base::JsonValue::Object;
  struct Visitor {
    Object operator()(const et_state::Stopped&) const { return {{"state", "stopped"}}; }
    Object operator()(const et_state::NotInstalled&) const { return {{"state", "notInstalled"}}; }
    Object operator()(const et_state::Starting&) const { return {{"state", "starting"}}; }
    Object operator()(const et_state::Running& r) const {
      return {{"state", "running"},
              {"ipv4", r.ipv4},
              {"rpcPort", unsigned{r.rpc_port}},
              {"expiresAt", r.expires_at}};
    }
    Object operator()(const et_state::Unavailable&) const { return {{"state", "unavailable"}}; }
    Object operator()(const et_state::Revoked&) const { return {{"state", "revoked"}}; }
    Object operator()(const et_state::Error& e) const {
      return {{"state", "error"}, {"message", e.message}};
    }
  };
  return std::visit(Visitor{}, status);
}

}  // namespace zentra::cloud
