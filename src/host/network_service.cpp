/*
 * Copies nothing: it moves each start-up input into the network service's own input struct, then
 * awaits the service's run until it finishes.
 */
#include "host/network_service.hpp"

#include <utility>

#include "network/network_service.hpp"

namespace zentra::host {

// Taking the inputs by value lets the caller move them in once, and the coroutine frame owns them
// for the service's whole run.
asio::awaitable<void> start_network_service(NetworkServiceInputs inputs) {
  network::NetworkInputs network{.data_dir = std::move(inputs.data_dir),
                                 .easytier_exe = std::move(inputs.easytier_exe),
                                 .sas = std::move(inputs.sas),
                                 .logger = std::move(inputs.logger),
                                 .store = std::move(inputs.store),
                                 .hub = std::move(inputs.hub),
                                 .registration = std::move(inputs.registration),
                                 .status = std::move(inputs.status),
                                 .shutdown = std::move(inputs.shutdown)};
  // Named, not braced inside the co_await: g++ 12 destroys such temporaries twice.
  auto run = network::network_run(std::move(network));
  co_await std::move(run);
}

}  // namespace zentra::host
