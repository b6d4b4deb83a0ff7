// Where `run_host` hands over to the network service: everything a network
// cycle needs, passed once at start-up. The service itself (`network_run`)
// lives in network/; `start_network_service` is the one place that calls it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "network/network_status.hpp"
#include "platform/sas.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "state/registration_watch.hpp"
#include "runtime/watch.hpp"
#include "state/registration_watch.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/agent_hub.hpp"

namespace zentra::host {

struct NetworkServiceInputs {
  // The data folder; the service derives its own files (roster, EasyTier
  // configuration) from it.
  std::filesystem::path data_dir;
  // The result of `find_easytier_exe` on the install folder.
  std::optional<std::filesystem::path> easytier_exe;
  platform::SasCallback sas;
  runtime::Logger logger;
  state::HostStateHandle store;
  std::shared_ptr<viewer::AgentHub> hub;
  state::RegistrationWatch registration;
  runtime::WatchSender<network::NetworkStatus> status;
  runtime::ShutdownWatch shutdown;
};

// The network service's task, spawned detached by `run_host`.
asio::awaitable<void> start_network_service(NetworkServiceInputs inputs);

}  // namespace zentra::host
