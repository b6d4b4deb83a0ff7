#include "host/setup_service.hpp"

namespace zentra::host {

// The setup wizard is not part of this build yet: the listener stays bound
// and unserved until the host stops.
asio::awaitable<void> run_setup_service(asio::ip::tcp::acceptor& listener,
                                        SetupServiceInputs inputs,
                                        runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor workers) {
  (void)listener;
  (void)inputs;
  (void)workers;
  co_await runtime::wait(shutdown.changed());
}

}  // namespace zentra::host
