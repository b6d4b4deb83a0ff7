// The host executable's entry: builds the runtime (two worker threads) and
// runs `async_main` on the main thread. `async_main` answers the one-shot
// options and otherwise runs the host; a start-up error ends the process
// with exit code 1 after "zentra-host: {error}" on standard error.
#pragma once

#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/blocking_lane.hpp"

namespace zentra::host {

// The process's exit code; never returns after an error exit.
int host_main(std::vector<std::string> args);

asio::awaitable<int> async_main(std::vector<std::string> args, asio::any_io_executor workers,
                                asio::any_io_executor media, runtime::BlockingLane& blocking_lane);

}  // namespace zentra::host
