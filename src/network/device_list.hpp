// The account's device list as a network cycle uses it: the initial load
// right after the loopback listener is bound (a 401 there means the device
// was revoked: the cycle publishes the revoked status, closes the listener
// and waits for a new registration), and the refresh every 300 s while the
// cycle runs. Both fill the cycle's ViewerDirectory.
#pragma once

#include <chrono>

#include "cloud/server_api.hpp"
#include "network/network_status.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/logger.hpp"
#include "runtime/watch.hpp"
#include "state/shared_host_state.hpp"
#include "transport/endpoint.hpp"
#include "viewer/quic/viewer_directory.hpp"

namespace zentra::network {

enum class DeviceListOutcome {
  Loaded,   // the directory holds the server's list
  Failed,   // logged; the directory is as it was
  Revoked,  // 401: status published, loopback listener closed
};

// Reason bytes the loopback listener is closed with on revocation.
inline constexpr std::string_view kRevokedCloseReason = "revoked";

// References only, so that it may be braced inside a co_await expression
// (g++ 12 destroys such temporaries twice).
struct DeviceListStep {
  const cloud::ServerApi& api;
  const viewer::ViewerDirectory& directory;
  const state::HostStateHandle& store;
  const runtime::Logger& logger;
  runtime::WatchSender<NetworkStatus>& status;
  transport::ServerEndpoint& loopback;
};

// The initial device list: loads it into the directory and logs
// "network: loaded {n} account devices"; on 401 logs "network: device token
// rejected (401); waiting for re-registration", publishes {revoked, revoked}
// without ports and closes the loopback listener; any other failure logs
// "network: initial device list failed: {e}".
asio::awaitable<DeviceListOutcome> load_initial_device_list(DeviceListStep step);

inline constexpr runtime::Duration kDeviceRefreshInterval = std::chrono::seconds(300);

// Every 300 s on the runtime's clock (the first 300 s after the start, each
// next one 300 s after the previous request ended) reloads the device list
// into the directory, until `stop` changes or closes. Failures, 401
// included, change nothing and are not logged.
asio::awaitable<void> device_refresh_loop(cloud::ServerApi api, state::HostStateHandle store,
                                          viewer::ViewerDirectory directory,
                                          runtime::WatchReceiver<bool> stop);

}  // namespace zentra::network
