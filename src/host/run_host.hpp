// The host's life: command line, folders, log, single-instance lock,
// start-up update, state, the shared objects, the long-lived tasks (agent
// pipe server, agent supervisor, network service), the setup listener, the
// browser, then the setup wizard until the host stops. `async_main` runs it
// on the main thread; the tasks run on `workers`.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "host/host_error.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_lane.hpp"

namespace zentra::host {

inline constexpr const char* kSetupListenAddress = "127.0.0.1";

// Success when the host ends in an orderly way (another host holds the lock,
// an update took over, the host was stopped); the error is a start-up error.
// The agent link and the QUIC sessions run on `media` (the runtime's video
// thread), everything else on `workers`; the setup wizard derives PIN
// verifiers on `blocking_lane`.
asio::awaitable<std::expected<void, HostError>> run_host(std::vector<std::string> args,
                                                         asio::any_io_executor workers,
                                                         asio::any_io_executor media,
                                                         runtime::BlockingLane& blocking_lane);

// The setup page's address for a listener port.
std::string setup_url(std::uint16_t port);

}  // namespace zentra::host
