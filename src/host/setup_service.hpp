// Where `run_host` hands over to the setup wizard: the bound loopback
// listener and the pieces of the wizard's shared context. The wizard's
// accept loop lives in setup/; `run_setup_service` is the one place that
// builds its context and calls it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>

#include "base/settings.hpp"
#include "network/network_status.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_lane.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"
#include "state/registration_watch.hpp"
#include "state/shared_host_state.hpp"

namespace zentra::host {

struct SetupServiceInputs {
  // The running executable, named by the autostart entry.
  std::filesystem::path exe;
  state::HostStateHandle store;
  runtime::WatchReceiver<network::NetworkStatus> network_status;
  state::RegistrationSender registration;
  // The listener's port: the page's origin.
  std::uint16_t port = 0;
  // Where the wizard derives PIN verifiers, off the workers.
  runtime::BlockingLane& blocking_lane;
  // The host log: refused connections.
  runtime::Logger logger;
  // The sign-in and account services the wizard talks to.
  base::Settings settings;
};

// Serves the setup wizard on `listener` until `shutdown` changes or closes.
// Runs on the main thread; connection tasks go to `workers`.
asio::awaitable<void> run_setup_service(asio::ip::tcp::acceptor& listener,
                                        SetupServiceInputs inputs, runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor workers);

}  // namespace zentra::host
