#include "network/device_list.hpp"

#include <string>
#include <type_traits>

#include "runtime/log_excerpt.hpp"
#include "runtime/signals.hpp"

namespace zentra::network {

static_assert(std::is_trivially_destructible_v<DeviceListStep>);

namespace {
constexpr std::uint64_t kApplicationCloseCode = 0;
}  // namespace

asio::awaitable<DeviceListOutcome> load_initial_device_list(DeviceListStep step) {
  auto devices = co_await step.api.list_devices();
  if (devices) {
    viewer::update_viewer_directory(step.directory, *devices, *step.store);
    runtime::log_line(step.logger,
                      "network: loaded " + std::to_string(devices->size()) + " account devices");
    co_return DeviceListOutcome::Loaded;
  }
  if (devices.error().kind() == cloud::ServerApiError::Kind::Unauthorized) {
    runtime::log_str(step.logger,
                     "network: device token rejected (401); waiting for re-registration");
    step.status.send(NetworkStatus{.signal = cloud::signal_state::Revoked{},
                                   .et = cloud::et_state::Revoked{},
                                   .quic_port = std::nullopt,
                                   .lan_quic_port = std::nullopt});
    step.loopback.close(kApplicationCloseCode, kRevokedCloseReason);
    co_return DeviceListOutcome::Revoked;
  }
  runtime::log_line(step.logger, "network: initial device list failed: " +
                                     runtime::log_excerpt(devices.error().message()));
  co_return DeviceListOutcome::Failed;
}

asio::awaitable<void> device_refresh_loop(cloud::ServerApi api, state::HostStateHandle store,
                                          viewer::ViewerDirectory directory,
                                          runtime::WatchReceiver<bool> stop) {
  for (;;) {
    if (co_await runtime::sleep_or_shutdown(stop, kDeviceRefreshInterval)) co_return;
    auto devices = co_await api.list_devices();
    if (devices) viewer::update_viewer_directory(directory, *devices, *store);
  }
}

}  // namespace zentra::network
