// The network service: in cycles, it takes the registration and device key
// from the host state, opens the QUIC listeners, loads the viewers that may
// connect, starts the accept loops, the EasyTier runner, the signalling
// client and the device refresh, and publishes their combined state until a
// registration change, a revocation or the host's shutdown ends the cycle.
// `run_host` starts it once, as a task of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "network/network_status.hpp"
#include "platform/sas.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"
#include "state/registration_watch.hpp"
#include "state/shared_host_state.hpp"
#include "transport/endpoint.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/web/web_session.hpp"

namespace zentra::network {

// How long the stop sequence waits for each child, and the pause before a
// failed loopback bind is tried again.
struct CycleTimings {
  runtime::Duration accept_loop_join = std::chrono::seconds(3);
  runtime::Duration easytier_join = std::chrono::seconds(3);
  runtime::Duration signal_join = std::chrono::seconds(3);
  runtime::Duration refresh_join = std::chrono::seconds(1);
  runtime::Duration bind_retry = std::chrono::seconds(5);
  // The EasyTier runner's base back-off.
  runtime::Duration easytier_backoff = std::chrono::seconds(2);
};

// Binds the loopback QUIC listener of a cycle.
using LoopbackBinder =
    std::function<std::expected<transport::BoundEndpoint, transport::TransportError>(
        const asio::any_io_executor&, const transport::DeviceKeypair&, transport::SharedAllowList)>;

struct NetworkInputs {
  // Folder of host-state.bin, roster.json and folder "et".
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> easytier_exe;
  platform::SasCallback sas;
  runtime::Logger logger;
  state::HostStateHandle store;
  std::shared_ptr<viewer::AgentHub> hub;
  state::RegistrationWatch registration;
  runtime::WatchSender<NetworkStatus> status;
  runtime::ShutdownWatch shutdown;
  CycleTimings timings;
  // The browser sessions' setup; the host uses the defaults.
  viewer::WebSessionOptions web_options;
  // The host uses the real bind; tests make it fail.
  LoopbackBinder bind_loopback = transport::bind_loopback_endpoint;
  // Where the QUIC endpoints and their sessions run (the runtime's video
  // thread); without one, on the cycle's own executor.
  std::optional<asio::any_io_executor> media;
};

// Runs cycles until it observes a shutdown, then publishes the idle status
// and ends. Never ends on an error.
asio::awaitable<void> network_run(NetworkInputs inputs);

}  // namespace zentra::network
