#include "host/network_service.hpp"

namespace zentra::host {

// The network cycles are not part of this build yet: the service starts
// nothing and publishes nothing (the setup page keeps showing the idle
// status it was made with).
asio::awaitable<void> start_network_service(NetworkServiceInputs inputs) {
  (void)inputs;
  co_return;
}

}  // namespace zentra::host
