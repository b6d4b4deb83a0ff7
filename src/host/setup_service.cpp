/*
 * Builds the setup wizard's shared context from the start-up inputs, then runs the wizard's accept
 * loop on the caller's listener until shutdown.
 */
#include "host/setup_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/settings.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_server.hpp"

namespace zentra::host {

asio::awaitable<void> run_setup_service(asio::ip::tcp::acceptor& listener,
                                        SetupServiceInputs inputs, runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor workers) {
  auto context = std::make_shared<setup::SetupContext>(
      std::move(inputs.exe), std::move(inputs.store), std::move(inputs.network_status),
      std::move(inputs.registration), inputs.port, std::move(inputs.settings), inputs.blocking_lane,
      std::move(inputs.logger));
  // The listener is only borrowed by reference, so the caller must keep it alive until this
  // coroutine returns.
  co_await setup::setup_accept_loop(listener, std::move(context), std::move(shutdown),
                                    std::move(workers));
}

}  // namespace zentra::host
