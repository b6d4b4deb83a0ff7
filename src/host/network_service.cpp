#include "host/network_service.hpp"

#include <utility>

#include "network/network_service.hpp"

namespace zentra::host {

asio::awaitable<void> start_network_service(NetworkServiceInputs inputs) {
  co_await network::network_run({.data_dir = std::move(inputs.data_dir),
                                 .easytier_exe = std::move(inputs.easytier_exe),
                                 .sas = std::move(inputs.sas),
                                 .logger = std::move(inputs.logger),
                                 .store = std::move(inputs.store),
                                 .hub = std::move(inputs.hub),
                                 .registration = std::move(inputs.registration),
                                 .status = std::move(inputs.status),
                                 .shutdown = std::move(inputs.shutdown)});
}

}  // namespace zentra::host
