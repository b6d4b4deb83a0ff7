#include "setup/unregister_route.hpp"

#include "platform/autostart.hpp"
#include "state/host_state_store.hpp"
#include "state/registration_watch.hpp"

namespace zentra::setup {

SetupResponse unregister_host(SetupContext& context) {
  // Unregistering goes on whether or not the entry could be removed.
  (void)platform::set_autostart(context.exe, false);
  auto cleared = context.store->with_lock(
      [](state::HostStateStore& store) { return store.clear_registration(); });
  // The network service stops its cycle even when the save failed: the
  // registration is gone from memory either way.
  state::increment_registration(context.registration);
  if (!cleared) return json_error(status::kInternalServerError, cleared.error().message());
  return json_ok();
}

}  // namespace zentra::setup
