// The host's stop and change signals, and the wait that every back-off and
// periodic loop uses.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace zentra::runtime {

// Host-wide stop signal; `run_host` keeps the only sender.
using ShutdownSender = WatchSender<bool>;
using ShutdownWatch = WatchReceiver<bool>;
// True (stopped) when `stop` reports a change or closes before `duration`
// has passed on the runtime's clock, whatever the new value; false (slept)
// otherwise.
asio::awaitable<bool> sleep_or_shutdown(WatchReceiver<bool>& stop, Duration duration);

}  // namespace zentra::runtime
