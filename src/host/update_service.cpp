#include "host/update_service.hpp"

namespace zentra::host {

// The updater is not part of this build yet.
asio::awaitable<std::expected<std::string, HostError>> check_update_once() {
  co_return std::unexpected(HostError("the update check is not part of this build"));
}

asio::awaitable<std::expected<StartupUpdate, HostError>> run_startup_update(
    const StartupUpdateInputs& inputs, platform::InstanceLock& lock) {
  (void)inputs;
  (void)lock;
  co_return StartupUpdate::keep_running;
}

}  // namespace zentra::host
