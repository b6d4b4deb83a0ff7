#include "setup/status_route.hpp"

#include "platform/autostart.hpp"
#include "setup/computer_name.hpp"
#include "setup/network_status_value.hpp"

namespace zentra::setup {
namespace {

base::JsonValue optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

base::JsonValue setup_status_value(SetupContext& context, bool auto_start,
                                   const std::string& computer_name) {
  // Host state before the sign-in state, as every route that takes both.
  return context.store->with_lock([&](const state::HostStateStore& store) -> base::JsonValue {
    std::lock_guard login(context.login_mutex);
    const network::NetworkStatus network = context.network_status.borrow();

    const auto& registration = store.state().registration;
    return base::JsonValue::Object{
        {"autoStart", auto_start},
        {"deviceId", registration ? base::JsonValue(registration->device_id) : nullptr},
        {"displayName", optional_text(context.login.display_name)},
        {"hostName", registration ? registration->name : computer_name},
        {"network", network_status_to_value(network)},
        {"pinSet", store.state().pin.has_value()},
        {"registered", registration.has_value()},
        {"signedIn", context.login.access_token.has_value()},
    };
  });
}

SetupResponse status_response(SetupContext& context) {
  return json_response(
      status::kOk, setup_status_value(context, platform::is_autostart_enabled(), computer_name()));
}

}  // namespace zentra::setup
